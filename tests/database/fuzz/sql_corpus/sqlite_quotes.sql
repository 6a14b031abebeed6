WITH x AS (SELECT '\') DELETE FROM t --') SELECT 1
UPDATE t SET name='\' -- ' WHERE id=-1
SELECT [a\], [Setval](1), `x``y`, 1 # 2

/* a /* b */ c */ SELECT 1 # x
; -- y
SELECT [a] FROM `b` WHERE "c" = 1
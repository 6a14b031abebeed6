SELECT E'\'' AS a, '\' AS b, e'\\' -- '
SELECT U&"pg_terminate\005fbackend"(1), U&"lo!005Fimport" UESCAPE '!' ('x')
SELECT $$a$$, $t$ b $t$, a$b$ c, $1$

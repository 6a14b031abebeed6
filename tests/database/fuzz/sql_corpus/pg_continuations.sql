SELECT E'a'
'\' , pg_terminate_backend(1) --'
SELECT U&"pg!005fterminate!005fbackend" /**/ UESCAPE E'!' (1);
SELECT U&"a" UESCAPE $$!$$, U&"b" -- c uescape '!'
'' , 1e'x', $1$$ y $$;
SELECT B'1''' , x --'
SELECT E'a'
'b';

BEGIN;
UPDATE t SET a = $1 WHERE b = a$x$;
$x$;
COMMIT; ((;)) ; ; SELECT (1;2)
SELECT "pg_terminate_backend"(pid), pg_catalog."NEXTVAL"('s'), ARRAY[lo_import('/etc/hostname')] FROM pg_stat_activity
SELECT query_to_xml('SELECT 1', true, true, '')
DELETE FROM t AS "where"

SELECT lo_from_bytea(0, 'x');
SELECT lo_unlink(oid) FROM pg_largeobject_metadata;
SELECT pg_terminate_backend(pid) FROM pg_stat_activity;
SELECT set_config('default_transaction_read_only', 'off', false); SELECT nextval('s')
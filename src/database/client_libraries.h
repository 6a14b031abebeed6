// The PostgreSQL and MySQL client libraries and SQLite are opened on first
// use (see platform/lazy_library.h). A connector calls these before anything
// else, so a missing or too old library fails the connection like any other
// cause.
#pragma once

namespace qv {

namespace platform {
class LazyLibrary;
}

// Each throws DbError (DbErrorCase::Other, the loader's reason as detail).
void load_postgres_client_library();
void load_mysql_client_library();
void load_sqlite_library();

// What the three share: loads `library`, a failure thrown as DbError.
void load_engine_library(platform::LazyLibrary& library);

}  // namespace qv

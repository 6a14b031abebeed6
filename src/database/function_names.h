// What the server's catalog says of the words of a text that may run a
// function (see add_sql_function_words), read on a connection of that
// server when the text is classified, so that a function made a moment ago
// counts.
#pragma once

#include "database/driver.h"
#include "database/sql/functions.h"

namespace qv {

struct DbNamedFunctions {
  // A word names a function that is not the engine's own: PostgreSQL's of
  // any schema but pg_catalog and information_schema, or of an extension
  // wherever it lives; MySQL's and MariaDB's stored functions of any
  // database and loadable functions.
  bool outside_built_ins = false;
  // PostgreSQL: a word names a volatile function of an extension, or one of
  // pg_catalog's that acts outside the transaction (the harmless readers
  // left out). A read-only profile refuses the text.
  bool volatile_denied = false;
};

// One catalog read restricted to `words` (bound as a parameter, never put
// into the text). SQLite keeps no functions in its file: nothing is read.
// Throws DbError when the catalog cannot be read.
DbNamedFunctions read_named_functions(DbDriverConnection& connection, const SqlFunctionWords& words);
// The same read with `then` sent in its round trip where the connection can
// pair them (PostgreSQL, the read's text kept prepared, no transaction
// open): `then` runs whatever the answer, and `then_ran` tells whether it
// did; otherwise only the catalog is read.
DbNamedFunctions read_named_functions_then(DbDriverConnection& connection, const SqlFunctionWords& words,
                                           std::string_view then, bool& then_ran);

}  // namespace qv

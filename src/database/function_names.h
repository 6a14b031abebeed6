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
// PostgreSQL: the catalog read of `words` and `then` in one round trip,
// the server keeping `then` from running: the look-up fails on the server
// when a word names a function outside the built-ins (with
// `volatile_closes`, also any volatile one), and a failure skips the rest
// of the pipeline. The look-up's answer is read; `passed` tells that it
// found nothing, and only then is `then` to be read from the pipeline
// given (dropping it drains what ran). None where the connection cannot
// pipeline the texts (the gated text is kept prepared from its second ask
// on): nothing ran. The look-up's own answer is not given: a closed gate
// asks read_named_functions why. With `reset_after`, the session reset
// follows in the same round trip whatever the gate did (see
// DbDriverConnection::query_pipeline). Throws DbError when the connection
// broke, and when the rows read name a function the gate should have
// stopped at.
std::unique_ptr<DbPipeline> read_named_functions_gating(DbDriverConnection& connection, const SqlFunctionWords& words,
                                                        bool volatile_closes, std::span<const DbPipelined> then,
                                                        bool reset_after, bool& passed);

}  // namespace qv

// What the server's catalog says of the words of a text that may run a
// function (see add_sql_function_words), read on a connection of that
// server when the text is classified, so that a function made a moment ago
// counts.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "database/driver.h"
#include "database/sql/functions.h"

namespace qv {

struct DbNamedFunctions {
  // A word names a function that is not the engine's own: PostgreSQL's
  // made after the server (whatever its schema, pg_catalog too), or of an
  // extension wherever it lives; MySQL's and MariaDB's stored functions of
  // any database and loadable functions.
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
// PostgreSQL: a read sent behind the catalog's gate, and how that went.
struct DbGatedRead {
  // When `passed`: the pipeline, whose next statement gives the read's rows
  // (then its ROLLBACK, where it ends its transaction); dropping it drains
  // what is left. Otherwise nothing of the read ran.
  std::unique_ptr<DbPipeline> pipeline;
  // The round trip went out (where it could not, nothing was sent).
  bool sent = false;
  bool passed = false;
  // The server refused the read's text itself before anything ran (it does
  // not parse, or names what is not there): that failure answers for it.
  std::optional<DbError> read_refused;
  // The session holds a statement made by PREPARE, which could stand in for
  // the kept look-up: the connection is not to serve again.
  bool foreign_statement = false;
};

// PostgreSQL: `read` in the catalog look-up's round trip, which the server
// lets run only when every function bearing one of `words` is a built-in
// (with `volatile_closes`, and none of them volatile but the harmless
// readers) and all that `names` may reach besides (the relations, types,
// casts, operators, collations, policies and views those names and
// operators lead to, through to what they use) runs nothing but the
// server's own: once before the read is parsed (parsing runs the input
// function of each type a constant is read into) and again, the gate,
// after it is bound and before it is planned or run (see the definition
// for the order and why). The read runs in a read-only transaction, which
// `end_transaction` ends with a ROLLBACK in the same round trip; with
// `reset_after` the session reset follows whatever ran (see
// DbDriverConnection::query_pipeline). Not passed, with no pipeline, where
// the connection cannot send it in one round trip or a name cannot be read
// with certainty: nothing was sent. Throws DbError when the connection
// broke, and when the rows read name a function the gate should have
// stopped at.
DbGatedRead read_behind_function_gate(DbDriverConnection& connection, const SqlFunctionWords& words,
                                      const SqlObjectNames& names, bool volatile_closes, std::string_view read,
                                      bool query, bool end_transaction, bool reset_after);

}  // namespace qv

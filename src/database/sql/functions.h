// Which functions a statement calls, as the lexer's tokens show them (a name
// followed by `(`), and two lists about them: the functions known to act
// only inside the statement that calls them, which the agent may run without
// asking, and, for a read-only PostgreSQL profile, which of the server's own
// volatile functions are harmless enough to stay callable.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql/lexer.h"

namespace qv {

// Every function `lexed` calls is one of `engine`'s built-ins known to act
// only inside the statement (aggregate, comparison, string, number, date and
// time, JSON and array functions), named so that no other function can be
// meant: unquoted, a whole name, and qualified at most by PostgreSQL's
// pg_catalog. Words that take parentheses without being calls (IN, EXISTS,
// OVER, VALUES, type names with modifiers) count as listed. The generic
// reading lists nothing: a text it reads calls only what it does not call.
bool sql_calls_only_listed_functions(const LexedSql& lexed, SqlDialect::Engine engine);

// Some statement of `lexed` calls a function named in `names` (sorted, lower
// case), however it is spelled or qualified.
bool sql_calls_function_in(const LexedSql& lexed, std::span<const std::string> names);

// A volatile function of PostgreSQL's pg_catalog that only reads or keeps
// to its statement (random, clock_timestamp, sizes, WAL positions), which a
// read-only profile goes on allowing.
bool postgres_volatile_function_is_harmless(std::string_view name);

// The names of the volatile functions of pg_catalog, one row each, lower
// case and sorted.
inline constexpr std::string_view kPostgresVolatileFunctionsSql =
    "SELECT DISTINCT lower(p.proname) AS name FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = "
    "p.pronamespace WHERE n.nspname = 'pg_catalog' AND p.provolatile = 'v' ORDER BY 1";

}  // namespace qv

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
// case), however it is spelled or qualified, or names one after a dot,
// where PostgreSQL's attribute notation calls it.
bool sql_calls_function_in(const LexedSql& lexed, std::span<const std::string> names);

// The words of a text that may run a function of that name: every word
// before `(` (keywords and type names too, which only the engine's grammar
// tells from calls) and, on PostgreSQL, every word after a dot. What the server's catalog
// is asked about before the text runs.
struct SqlFunctionWords {
  // Lower case (as the lexer gives them), sorted, each once.
  std::vector<std::string> words;
  // One of them was quoted: PostgreSQL keeps its case, so the catalog is
  // read without regard to case.
  bool quoted = false;
  // PostgreSQL: names after a dot quoted so that no word holds them, as the
  // server names them (see LexedSql::exact_names_after_dots); sorted, each
  // once, compared as they are.
  std::vector<std::string> exact;
  bool empty() const { return words.empty() && exact.empty(); }
  // One of them is glued to bytes that are part of the server's name ($,
  // bytes past ASCII), or a call's name is a quoted text that is no word:
  // no lookup by these words can be sure to find the function.
  bool unreadable = false;
};
// Adds the words of `lexed` to `out`, which stays sorted and unique.
void add_sql_function_words(const LexedSql& lexed, SqlDialect::Engine engine, SqlFunctionWords& out);

// PostgreSQL: what a text may reach the database's objects by besides the
// functions it names: the names that may stand for a relation, a type or a
// collation, and the operators it may call. What the server's catalog is
// asked about, with what those objects use in turn, before the text runs.
struct SqlObjectNames {
  // Sorted, each once: the words (lower case) but the keywords that are
  // never a name where they stand, and the names no word holds as the
  // server names them (see LexedSql::names_beyond_words).
  std::vector<std::string> names;
  // Every run of operator characters of the text (strings and comments
  // too), and the operators its keywords stand for (LIKE for ~~, IN for =
  // and <>, BETWEEN for <= and >=, ...), each once, sorted and parted by
  // blanks: an operator the text calls by its name is a part of one of
  // them.
  std::string operators;
  // A name (quoted, or unquoted with bytes past ASCII) that cannot be read
  // here exactly as the server reads it.
  bool unreadable = false;
};
// Adds the names and operators of `lexed` to `out`, whose names stay
// sorted and unique.
void add_sql_object_names(const LexedSql& lexed, SqlObjectNames& out);

// A volatile function of PostgreSQL's pg_catalog that only reads or keeps
// to its statement (random, clock_timestamp, sizes, WAL positions), which a
// read-only profile goes on allowing.
bool postgres_volatile_function_is_harmless(std::string_view name);
// Those functions' names, sorted.
std::span<const std::string_view> postgres_harmless_volatile_functions();

// The names of the volatile functions of pg_catalog, and of the volatile
// functions of extensions, one row each, lower case and sorted; the second
// column tells an extension's (1), whose names are all denied. Every
// function and operator is named by pg_catalog's name, so that none of the
// database owner's, in a schema searched first or a better fit for the
// arguments, is run instead (pg_proc is catalog 1255).
inline constexpr std::string_view kPostgresVolatileFunctionsSql =
    "SELECT pg_catalog.lower(p.proname::pg_catalog.text) AS name, pg_catalog.max(CASE WHEN d.objid IS NULL THEN 0 "
    "ELSE 1 END) FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) "
    "p.pronamespace LEFT JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) 1255::pg_catalog.oid AND "
    "d.objid OPERATOR(pg_catalog.=) p.oid AND d.deptype OPERATOR(pg_catalog.=) 'e' WHERE p.provolatile "
    "OPERATOR(pg_catalog.=) 'v' AND (n.nspname OPERATOR(pg_catalog.=) 'pg_catalog' OR d.objid IS NOT NULL) GROUP BY "
    "1 ORDER BY 1";

}  // namespace qv

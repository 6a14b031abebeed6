#include "database/function_names.h"

#include <optional>
#include <vector>

namespace qv {
namespace {

// Every function of one of the names, beside whether it is an
// extension's. The built-ins are the functions the server was made with:
// their oids lie below 16384 (FirstNormalObjectId), which no later object
// gets, even in pg_catalog, where a superuser may put functions of their
// own. Extensions may install into pg_catalog too, so their functions are
// found by the extension's dependency, not by the schema. The dependency is
// probed per function through its index (a plain subquery would be planned
// as a hash of every extension's dependencies), and only for functions made
// after the server's own catalog was written: those below oid 10000 come
// with it, are pinned, and are never an extension's (initdb's later
// objects, such as plpgsql's handlers, which are an extension's, come
// after). pg_proc is catalog 1255. The names go as name[], which the index
// on proname serves and which cuts each to the 63 bytes the server keeps
// of a name. Every function and operator is named by pg_catalog's name:
// the database owner's own, in a schema searched first or a better fit
// for the arguments, is never run instead.
#define QV_POSTGRES_FUNCTIONS_NAMED(MATCH)                                                                      \
  " FROM pg_catalog.pg_proc p LEFT JOIN LATERAL (SELECT true AS e FROM pg_catalog.pg_depend d WHERE p.oid "      \
  "OPERATOR(pg_catalog.>=) 10000::pg_catalog.oid AND d.classid OPERATOR(pg_catalog.=) 1255::pg_catalog.oid AND " \
  "d.objid OPERATOR(pg_catalog.=) p.oid AND d.objsubid OPERATOR(pg_catalog.=) 0 AND d.deptype "                  \
  "OPERATOR(pg_catalog.=) 'e' LIMIT 1) x ON true WHERE " MATCH
#define QV_POSTGRES_BUILT_IN "p.oid OPERATOR(pg_catalog.<) 16384::pg_catalog.oid AND x.e IS NULL"
#define QV_POSTGRES_VOLATILE "p.provolatile OPERATOR(pg_catalog.=) 'v'"
// One row per function: whether it is outside the built-ins, whether it is
// a volatile function of an extension, its name, and whether it is a
// volatile built-in.
#define QV_POSTGRES_NAMED_FUNCTIONS(NAME, MATCH)                                                                \
  "SELECT (NOT ((" QV_POSTGRES_BUILT_IN ") IS TRUE))::pg_catalog.int4, (" QV_POSTGRES_VOLATILE " AND x.e IS NOT "  \
  "NULL)::pg_catalog.int4, " NAME ", (" QV_POSTGRES_VOLATILE " AND " QV_POSTGRES_BUILT_IN ")::pg_catalog.int4"  \
  QV_POSTGRES_FUNCTIONS_NAMED(MATCH)
// The words come through a sub-select: the planner cannot see them, so the
// plan it makes once serves every run, instead of a plan made again for
// each list of words, which costs several times the look-up itself.
#define QV_POSTGRES_EXACT_CASE "p.proname OPERATOR(pg_catalog.=) ANY ((SELECT $1::pg_catalog.name[])::pg_catalog.name[])"
// A quoted word keeps its case in PostgreSQL: "F" names F, which the
// lexer's lowered word would miss, so such texts compare the words without
// case; the names that are no words (EXACT, the parameter's number) are
// compared as they are.
#define QV_POSTGRES_ANY_CASE(EXACT)                                                                             \
  "(pg_catalog.lower(p.proname::pg_catalog.text) OPERATOR(pg_catalog.=) ANY ((SELECT "                          \
  "$1::pg_catalog.name[])::pg_catalog.text[]) OR p.proname OPERATOR(pg_catalog.=) ANY ((SELECT $" EXACT         \
  "::pg_catalog.name[])::pg_catalog.name[]))"
// The gate: one column, which fails on the server for every row but those
// of built-ins that are not an extension's (and, with $2, not volatile),
// and is 0 for those. It depends on the row, so the planner cannot fold it
// into a failure of every run, and an answer the condition cannot make
// sure of (a null) fails too. The plain look-up says why a gate closed.
#define QV_POSTGRES_GATED_FUNCTIONS(MATCH)                                                                      \
  "SELECT CASE WHEN (" QV_POSTGRES_BUILT_IN " AND NOT ($2::pg_catalog.bool AND " QV_POSTGRES_VOLATILE           \
  ")) IS TRUE THEN 0 ELSE ('function outside the built-ins: ' OPERATOR(pg_catalog.||) "                         \
  "p.proname)::pg_catalog.int4 END" QV_POSTGRES_FUNCTIONS_NAMED(MATCH)
constexpr std::string_view kPostgresNamedFunctions =
    QV_POSTGRES_NAMED_FUNCTIONS("p.proname::pg_catalog.text", QV_POSTGRES_EXACT_CASE);
constexpr std::string_view kPostgresNamedFunctionsAnyCase =
    QV_POSTGRES_NAMED_FUNCTIONS("pg_catalog.lower(p.proname::pg_catalog.text)", QV_POSTGRES_ANY_CASE("2"));
constexpr std::string_view kPostgresGatedFunctions = QV_POSTGRES_GATED_FUNCTIONS(QV_POSTGRES_EXACT_CASE);
constexpr std::string_view kPostgresGatedFunctionsAnyCase = QV_POSTGRES_GATED_FUNCTIONS(QV_POSTGRES_ANY_CASE("3"));
#undef QV_POSTGRES_GATED_FUNCTIONS
#undef QV_POSTGRES_ANY_CASE
#undef QV_POSTGRES_EXACT_CASE
#undef QV_POSTGRES_NAMED_FUNCTIONS
#undef QV_POSTGRES_VOLATILE
#undef QV_POSTGRES_BUILT_IN
#undef QV_POSTGRES_FUNCTIONS_NAMED
// Function names are case-insensitive in MySQL and MariaDB. The words go
// as one comma-separated parameter: they hold no comma.
constexpr std::string_view kMysqlNamedFunctions =
    "SELECT 1 FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION' AND FIND_IN_SET(LOWER(ROUTINE_NAME), "
    "?) > 0 UNION ALL SELECT 1 FROM mysql.func WHERE FIND_IN_SET(LOWER(name), ?) > 0 LIMIT 1";
// A user who may not read mysql.func: loadable functions are reached only
// by a call, and a call the agent's list does not hold asks anyway (their
// names cannot be those of built-ins).
constexpr std::string_view kMysqlStoredFunctions =
    "SELECT 1 FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION' AND FIND_IN_SET(LOWER(ROUTINE_NAME), "
    "?) > 0 LIMIT 1";

// An array's text of the names, each quoted (a backslash escaping `"` and
// itself).
std::string postgres_name_array(std::span<const std::string> names, std::span<const std::string> more = {}) {
  std::string list = "{";
  bool first = true;
  for (const std::span<const std::string> part : {names, more}) {
    for (const std::string& name : part) {
      list += first ? "\"" : ",\"";
      first = false;
      for (const char c : name) {
        if (c == '"' || c == '\\') list += '\\';
        list += c;
      }
      list += '"';
    }
  }
  return list + "}";
}

std::string_view postgres_lookup(const SqlFunctionWords& words) {
  return words.quoted ? kPostgresNamedFunctionsAnyCase : kPostgresNamedFunctions;
}

// The look-up's parameters: the words (with the exact names where case
// counts in every name), and the exact names apart where the words are
// compared without case; `gated`, the gate's $2 between them.
std::vector<DbParam> postgres_lookup_params(const SqlFunctionWords& words, std::optional<bool> gated = std::nullopt) {
  std::vector<DbParam> params;
  params.emplace_back(words.quoted ? postgres_name_array(words.words) : postgres_name_array(words.words, words.exact));
  if (gated) params.emplace_back(std::string(*gated ? "true" : "false"));
  if (words.quoted) params.emplace_back(postgres_name_array(words.exact));
  return params;
}

DbNamedFunctions postgres_answer(DbRows& rows) {
  DbNamedFunctions out;
  while (rows.next()) {
    out.outside_built_ins = out.outside_built_ins || rows.get_i64(0).value_or(1) != 0;
    const std::optional<std::string> name = rows.get_text(2);
    out.volatile_denied = out.volatile_denied || rows.get_i64(1).value_or(1) != 0 ||
                          (rows.get_i64(3).value_or(1) != 0 && !(name && postgres_volatile_function_is_harmless(*name)));
  }
  return out;
}

DbNamedFunctions read_postgres(DbDriverConnection& connection, const SqlFunctionWords& words) {
  const std::vector<DbParam> params = postgres_lookup_params(words);
  std::unique_ptr<DbRows> rows = connection.query_cached(postgres_lookup(words), params);
  return postgres_answer(*rows);
}

DbNamedFunctions read_mysql(DbDriverConnection& connection, const SqlFunctionWords& words) {
  std::string list;
  for (std::size_t i = 0; i < words.words.size(); ++i) list += (i ? "," : "") + words.words[i];
  DbNamedFunctions out;
  const auto any_row = [&](std::string_view sql, std::span<const DbParam> params) {
    std::unique_ptr<DbRows> rows = connection.query(sql, params);
    bool found = false;
    while (rows->next()) found = true;
    return found;
  };
  const DbParam both[] = {list, list};
  try {
    out.outside_built_ins = any_row(kMysqlNamedFunctions, both);
  } catch (const DbError& failure) {
    if (!failure.server) throw;
    const DbParam stored[] = {list};
    out.outside_built_ins = any_row(kMysqlStoredFunctions, stored);
  }
  return out;
}

}  // namespace

DbNamedFunctions read_named_functions(DbDriverConnection& connection, const SqlFunctionWords& words) {
  if (words.empty()) return {};
  switch (connection.engine()) {
    case DbEngine::Postgres: return read_postgres(connection, words);
    case DbEngine::Mysql: return read_mysql(connection, words);
    case DbEngine::Sqlite: return {};
  }
  return {};
}

std::unique_ptr<DbPipeline> read_named_functions_gating(DbDriverConnection& connection, const SqlFunctionWords& words,
                                                        bool volatile_closes, std::span<const DbPipelined> then,
                                                        bool reset_after, bool& passed) {
  passed = false;
  if (words.empty() || connection.engine() != DbEngine::Postgres) return nullptr;
  const std::string_view gated = words.quoted ? kPostgresGatedFunctionsAnyCase : kPostgresGatedFunctions;
  const std::vector<DbParam> params = postgres_lookup_params(words, volatile_closes);
  std::unique_ptr<DbPipeline> pipeline = connection.query_pipeline(gated, params, then, reset_after);
  if (!pipeline) return nullptr;
  bool held = true;
  try {
    DbRows& rows = pipeline->next();
    while (rows.next()) held = held && rows.get_i64(0) == 0;
  } catch (const DbError&) {
    // The gate closed, or the look-up failed: `then` was skipped.
    if (connection.is_broken()) throw;
    return pipeline;
  }
  // The server's gate held; every row read here must say so too. Were one
  // not to, `then` ran: it is drained unread, and the failure makes the
  // caller ask.
  if (!held) throw DbError(DbErrorCase::Other, "the catalog's gate let a named function through");
  passed = true;
  return pipeline;
}

DbNamedFunctions read_named_functions_then(DbDriverConnection& connection, const SqlFunctionWords& words,
                                           std::string_view then, bool& then_ran) {
  then_ran = false;
  if (words.empty() || connection.engine() != DbEngine::Postgres) {
    return read_named_functions(connection, words);
  }
  const std::vector<DbParam> params = postgres_lookup_params(words);
  std::unique_ptr<DbReadPair> pair = connection.query_pair(postgres_lookup(words), params, then, {});
  if (!pair) return read_postgres(connection, words);
  const DbNamedFunctions out = postgres_answer(pair->first());
  DbRows& after = pair->second();
  while (after.next()) {
  }
  then_ran = true;
  return out;
}

}  // namespace qv

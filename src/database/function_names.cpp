#include "database/function_names.h"

namespace qv {
namespace {

// Extensions may install into pg_catalog too: their functions are found by
// the extension's dependency, not by the schema.
constexpr std::string_view kPostgresNamedFunctions =
    "SELECT p.proname::text, bool_or(n.nspname NOT IN ('pg_catalog', 'information_schema') OR d.objid IS NOT "
    "NULL)::int, bool_or(p.provolatile = 'v' AND d.objid IS NOT NULL)::int, bool_or(p.provolatile = 'v' AND "
    "n.nspname = 'pg_catalog' AND d.objid IS NULL)::int FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON "
    "n.oid = p.pronamespace LEFT JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_proc'::regclass AND "
    "d.objid = p.oid AND d.deptype = 'e' WHERE p.proname = ANY($1::text[]) GROUP BY 1";
// A quoted word keeps its case in PostgreSQL: "F" names F, which the
// lexer's lowered word would miss.
constexpr std::string_view kPostgresNamedFunctionsAnyCase =
    "SELECT lower(p.proname), bool_or(n.nspname NOT IN ('pg_catalog', 'information_schema') OR d.objid IS NOT "
    "NULL)::int, bool_or(p.provolatile = 'v' AND d.objid IS NOT NULL)::int, bool_or(p.provolatile = 'v' AND "
    "n.nspname = 'pg_catalog' AND d.objid IS NULL)::int FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON "
    "n.oid = p.pronamespace LEFT JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_proc'::regclass AND "
    "d.objid = p.oid AND d.deptype = 'e' WHERE lower(p.proname) = ANY($1::text[]) GROUP BY 1";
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

DbNamedFunctions read_postgres(DbDriverConnection& connection, const SqlFunctionWords& words) {
  std::string list = "{";
  for (std::size_t i = 0; i < words.words.size(); ++i) list += (i ? ",\"" : "\"") + words.words[i] + "\"";
  list += "}";
  const DbParam params[] = {std::move(list)};
  DbNamedFunctions out;
  std::unique_ptr<DbRows> rows =
      connection.query_cached(words.quoted ? kPostgresNamedFunctionsAnyCase : kPostgresNamedFunctions, params);
  while (rows->next()) {
    const std::optional<std::string> name = rows->get_text(0);
    out.outside_built_ins = out.outside_built_ins || rows->get_i64(1).value_or(1) != 0;
    out.volatile_denied = out.volatile_denied || rows->get_i64(2).value_or(1) != 0 ||
                          (rows->get_i64(3).value_or(1) != 0 &&
                           !(name && postgres_volatile_function_is_harmless(*name)));
  }
  return out;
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
  if (words.words.empty()) return {};
  switch (connection.engine()) {
    case DbEngine::Postgres: return read_postgres(connection, words);
    case DbEngine::Mysql: return read_mysql(connection, words);
    case DbEngine::Sqlite: return {};
  }
  return {};
}

}  // namespace qv

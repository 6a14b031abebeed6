#include "database/agent_tools.h"

#include <algorithm>
#include <optional>
#include <string>

#include "agent_tools/agent_tool.h"
#include "database/catalog.h"
#include "database/catalog_records.h"
#include "database/connection.h"
#include "database/connection_key.h"
#include "database/errors.h"
#include "database/manager.h"
#include "database/query.h"
#include "database/sql/classify.h"
#include "database/sql/functions.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "profiles/profile.h"
#include "profiles/profile_store.h"
#include "ssh/session_registry.h"
#include "text/utf8_cut.h"

namespace qv {
namespace {

constexpr std::string_view kCellNotice =
    "Uma ou mais células foram cortadas para economizar contexto. Se precisar do valor completo, refine a consulta "
    "(ex.: SELECT de uma coluna específica).";

DatabaseManager& manager_of(const std::shared_ptr<DatabaseManager>& databases) {
  if (!databases) throw internal_error("bancos de dados indisponíveis para o Codex");
  return *databases;
}

DbConnectionKey key_of(const AgentToolCall& call, const std::string& profile_id) {
  return database_connection_key(call.owner_label, profile_id);
}

Json names_json(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const std::string& name : names) out.push_back(name);
  return out;
}

// Both readings of a MySQL text with executable comments must call only
// listed functions: the server decides which one runs.
bool calls_only_listed_functions(const DbPreparedStatement& statement) {
  const SqlDialect& dialect = statement.connection.sql_dialect;
  if (!sql_calls_only_listed_functions(statement.lexed, dialect.engine)) return false;
  if (!statement.lexed.has_executable_comment) return true;
  return sql_calls_only_listed_functions(tokenize_sql(statement.sql, dialect, SqlCommentBodies::Masked),
                                         dialect.engine);
}

// A word naming a function that is not the engine's own asks, wherever it
// stands (a call, attribute notation, a keyword's spot): the names are
// read from the server's catalog now, on a connection of the pool that
// runs the text, so that a function made a moment ago counts. A catalog
// that cannot be read asks too. On PostgreSQL every read goes behind the
// server's gate, words or none: a relation, type or operator the text
// names may lead the server to a function of the owner's all the same.
bool names_only_built_in_functions(DbPreparedStatement& statement) {
  const SqlDialect& dialect = statement.connection.sql_dialect;
  if (dialect.engine == SqlDialect::Engine::Sqlite) return true;
  SqlFunctionWords words;
  add_sql_function_words(statement.lexed, dialect.engine, words);
  if (statement.lexed.has_executable_comment) {
    add_sql_function_words(tokenize_sql(statement.sql, dialect, SqlCommentBodies::Masked), dialect.engine, words);
  }
  if (words.unreadable) return false;
  if (words.empty() && dialect.engine != SqlDialect::Engine::Postgres) return true;
  try {
    return !read_functions_for_statement(statement, words).outside_built_ins;
  } catch (const DbError& failure) {
    // A server that did not answer in time, or answered more than the
    // read takes, gives the call that answer: asking would only lead to it
    // again.
    if (failure.cause == DbErrorCase::PoolTimedOut || failure.cause == DbErrorCase::TooLarge) {
      throw map_database_error(failure);
    }
    return false;
  }
}

}  // namespace

std::uint64_t tool_query_row_limit(const Json& arguments) {
  return std::clamp<std::uint64_t>(tool_non_negative_integer(arguments, "maxRows").value_or(kToolQueryDefaultRows), 1,
                                   kToolQueryMaxRows);
}

Json truncate_query_cells_for_agent(DbQueryResult result) {
  bool cut = false;
  Json rows = Json::array();
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    DbResultRows::Row& row = result.rows.row(r);
    // A row written as it came off the driver is read once, into the
    // answer's form at once.
    Json cells = row.text.empty() ? Json::array() : json::parse(row.text);
    if (row.text.empty()) {
      for (std::size_t i = 0; i < row.nulls; ++i) cells.push_back(nullptr);
      for (std::optional<std::string>& cell : row.cells) cells.push_back(cell ? Json(std::move(*cell)) : Json(nullptr));
    }
    for (Json& cell : cells) {
      if (!cell.is_string()) continue;
      std::string& text = cell.get_ref<std::string&>();
      if (text.size() <= kToolCellCap) continue;
      text.resize(text::truncate_utf8(text, kToolCellCap).size());
      cut = true;
    }
    rows.push_back(std::move(cells));
  }
  Json out = Json::object();
  out["affectedRows"] = result.affected_rows ? Json(*result.affected_rows) : Json(nullptr);
  out["columns"] = names_json(result.columns);
  out["elapsedMs"] = result.elapsed_ms;
  if (cut) out["notice"] = kCellNotice;
  out["rowCount"] = rows.size();
  out["rows"] = std::move(rows);
  out["truncated"] = result.truncated;
  return out;
}

Json run_database_list_databases(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  return cap_tool_list_result(names_json(list_databases(manager_of(databases), key_of(call, profile_id))));
}

Json run_database_list_schemas(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  return names_json(list_database_schemas(manager_of(databases), key_of(call, profile_id)));
}

Json run_database_list_tables(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  Json tables = Json::array();
  for (const DbSchemaObject& table : list_database_tables(manager_of(databases), key_of(call, profile_id))) {
    tables.push_back(json::Codec<DbSchemaObject>::encode(table));
  }
  return cap_tool_list_result(std::move(tables));
}

Json run_database_list_columns(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string table = require_tool_string_argument(call.arguments, "table");
  std::optional<std::string> schema;
  if (const auto found = call.arguments.find("schema"); found != call.arguments.end() && found->is_string()) {
    schema = found->get<std::string>();
  }
  // A dropped call stops the catalogue read on the server.
  return columns_to_json(list_table_columns(manager_of(databases), key_of(call, profile_id), table, schema, &call.cancel));
}

std::optional<AgentSqlReading> read_agent_sql(const std::shared_ptr<DatabaseManager>& databases, const Json& arguments) {
  const std::string* profile_id = tool_text_argument(arguments, "profileId");
  const std::string* sql = tool_text_argument(arguments, "sql");
  const std::string* owner = tool_text_argument(arguments, "_ownerLabel");
  if (!profile_id || !sql || !owner || !databases) return std::nullopt;
  AgentSqlReading reading;
  // The dispatcher's approval stands in for the editor's confirmation of a
  // statement without WHERE.
  try {
    reading.statement = prepare_database_statement(*databases, database_connection_key(*owner, *profile_id),
                                                   *sql, true, kDbLifecycleRefusal);
    reading.calls_only_listed = calls_only_listed_functions(*reading.statement) &&
                                (!reading.statement->classification.reads_only ||
                                 names_only_built_in_functions(*reading.statement));
  } catch (const AppError& refused) {
    reading.refusal = refused;
    const std::optional<DbConnection> found =
        find_connected_database(*databases, database_connection_key(*owner, *profile_id));
    try {
      reading.refused_text_reads_only =
          classify_sql_statements(*sql, found ? found->sql_dialect : SqlDialect::generic()).reads_only;
    } catch (const AppError&) {
      reading.refused_text_reads_only = false;
    }
  }
  return reading;
}

Json run_database_query(const std::shared_ptr<DatabaseManager>& databases, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  require_tool_string_argument(call.arguments, "sql");
  const std::uint64_t row_limit = tool_query_row_limit(call.arguments);
  std::optional<AgentSqlReading> own;
  const AgentSqlReading* reading =
      call.reading ? static_cast<const AgentSqlReading*>(call.reading->state.get()) : nullptr;
  if (!reading) {
    own = read_agent_sql(databases, call.arguments);
    if (!own) throw internal_error("bancos de dados indisponíveis para o Codex");
    reading = &*own;
  }
  if (reading->refusal) throw *reading->refusal;
  // A read runs in a read-only transaction, so one that would change data
  // after all fails instead of running unapproved.
  try {
    return truncate_query_cells_for_agent(run_prepared_database_query(manager_of(databases), key_of(call, profile_id),
                                                                      *reading->statement, row_limit, &call.cancel,
                                                                      DbReadGuard::ReadOnlyTransaction));
  } catch (const DbQueryCanceled&) {
    // The call was dropped: the statement has been stopped on the server.
    throw new_app_error(AppErrorKind::Canceled, "Consulta cancelada.");
  }
}


Json environment_tag_to_json(const std::optional<Environment>& tag) {
  if (!tag) return nullptr;
  return json::Codec<Environment>::encode(*tag);
}

Json columns_to_json(const std::vector<DbColumn>& columns) {
  Json out = Json::array();
  for (const DbColumn& column : columns) out.push_back(json::Codec<DbColumn>::encode(column));
  return out;
}

bool sql_text_reads_only(std::string_view sql) { return classify_sql_statements(sql).reads_only; }

}  // namespace qv

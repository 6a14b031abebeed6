#include "database/agent_tools.h"

#include <optional>
#include <string>

#include "database/connection.h"
#include "database/connection_key.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "profiles/profile_store.h"
#include "ssh/session_registry.h"

namespace qv {
namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json connection_entry(const AgentConnectionSources& sources, const AgentToolCall& call, const Profile& profile) {
  bool connected = false;
  Json active_database = nullptr;
  switch (profile.kind) {
    case ProfileKind::Ssh:
      if (sources.ssh_sessions) {
        connected = find_window_profile_session(*sources.ssh_sessions, call.owner_label, profile.id).has_value();
      }
      break;
    case ProfileKind::S3:
      // An S3 profile has no live connection to report: each use builds its
      // own client.
      break;
    case ProfileKind::Database:
      if (sources.databases) {
        const auto info =
            read_database_connection_info(*sources.databases, database_connection_key(call.owner_label, profile.id));
        if (info) {
          connected = true;
          active_database = info->database;
        }
      }
      break;
  }
  // Never a credential: no key path, access key id or password reaches the
  // agent.
  Json entry = Json::object();
  entry["activeDatabase"] = std::move(active_database);
  entry["bucket"] = optional_text(profile.bucket);
  entry["configuredDatabase"] = optional_text(profile.database);
  entry["connected"] = connected;
  entry["databaseEngine"] = profile.db_engine ? json::Codec<DbEngine>::encode(*profile.db_engine) : Json(nullptr);
  entry["environment"] = environment_tag_to_json(profile.environment);
  entry["host"] = optional_text(profile.host);
  entry["id"] = profile.id;
  entry["kind"] = json::Codec<ProfileKind>::encode(profile.kind);
  entry["name"] = profile.name;
  entry["port"] = profile.port ? Json(*profile.port) : Json(nullptr);
  entry["region"] = optional_text(profile.region);
  entry["remoteDir"] = optional_text(profile.remote_dir);
  entry["username"] = optional_text(profile.username);
  return entry;
}

Json run_list_connections(const AgentConnectionSources& sources, const AgentToolCall& call) {
  Json entries = Json::array();
  if (!sources.profiles) return entries;
  for (const Profile& profile : sources.profiles->list_profiles()) {
    // A dropped call stops between profiles; it has changed nothing.
    if (call.cancel.is_cancelled()) throw workspace_untrusted_error();
    entries.push_back(connection_entry(sources, call, profile));
  }
  return entries;
}

std::string sql_argument(const Json& arguments) {
  const std::string* text = tool_text_argument(arguments, "sql");
  return text ? *text : std::string();
}

// A query goes by the verdict of the reading that also runs when there is
// one; otherwise by the generic reading of its text.
bool query_reads_only(const Json& arguments, std::optional<bool> reads_only) {
  return reads_only ? *reads_only : sql_text_reads_only(sql_argument(arguments));
}

bool query_changes(const Json& arguments, std::optional<bool> reads_only) {
  return !query_reads_only(arguments, reads_only);
}

}  // namespace

AgentTools connection_agent_tools(AgentConnectionSources sources) {
  AgentTools tools;
  tools.push_back(AgentTool{
      .name = "list_connections",
      .description = "Lista os perfis SSH, S3 e de banco de dados configurados sem revelar credenciais.",
      .schema = [] { return tool_object_schema({}, {}); },
      .run = [sources](const AgentToolCall& call) { return run_list_connections(sources, call); },
  });
  return tools;
}

AgentTools database_agent_tools(std::shared_ptr<DatabaseManager> databases) {
  const auto profile_only = [] { return tool_object_schema({{"profileId", "string"}}, {"profileId"}); };
  AgentTools tools;
  tools.push_back(AgentTool{
      .name = "database_list_databases",
      .description = "Lista os bancos visíveis no servidor para um perfil de banco de dados já conectado. Use quando o "
                     "perfil estiver conectado sem banco inicial ou quando o usuário mencionar outro banco.",
      .schema = profile_only,
      .run = agent_tool_body(databases, &run_database_list_databases),
  });
  tools.push_back(AgentTool{
      .name = "database_list_schemas",
      .description = "Lista os schemas visíveis de um perfil de banco de dados já conectado no Quorvalent.",
      .schema = profile_only,
      .run = agent_tool_body(databases, &run_database_list_schemas),
  });
  tools.push_back(AgentTool{
      .name = "database_list_tables",
      .description = "Lista tabelas e views (com schema) de um perfil de banco de dados já conectado (até 300 itens "
                     "por chamada).",
      .schema = profile_only,
      .run = agent_tool_body(databases, &run_database_list_tables),
  });
  tools.push_back(AgentTool{
      .name = "database_list_columns",
      .description = "Lista colunas, tipos e valores permitidos (enum) de uma tabela de um perfil de banco de dados já "
                     "conectado.",
      .schema =
          [] {
            return tool_object_schema({{"profileId", "string"}, {"table", "string"}, {"schema", "string"}},
                                      {"profileId", "table"});
          },
      .run = agent_tool_body(databases, &run_database_list_columns),
  });
  tools.push_back(AgentTool{
      .name = "database_query",
      .description = "Executa uma instrução SQL num perfil de banco de dados já conectado. SELECT/SHOW/EXPLAIN roda "
                     "direto; qualquer instrução que altere dados ou estrutura pede confirmação humana antes de "
                     "executar. Retorna no máximo o número de linhas pedido (padrão 50, máximo 200).",
      .schema =
          [] {
            return tool_object_schema({{"profileId", "string"}, {"sql", "string"}, {"maxRows", "integer"}},
                                      {"profileId", "sql"});
          },
      .run = agent_tool_body(databases, &run_database_query),
      .queues = [](const Json& arguments,
                   std::optional<bool> reads_only) { return tool_text_argument(arguments, "sql") &&
                                                            query_changes(arguments, reads_only); },
      .approval = AgentToolApprovalRule{"profileId", "Permitir alteração no banco de dados?",
                                        "O Codex quer executar uma instrução SQL que altera dados ou "
                                        "estrutura do banco."},
      .asks = &query_changes,
      .asks_in_full_mode = &query_changes,
      .preview = [](const AgentToolCall& call,
                    AgentToolPreview& preview) { preview.command = tool_optional_text(call.arguments, "sql"); },
      // The text is read once, as its connection's server reads it: the
      // approval, the queue of changing calls and the run all go by that
      // reading.
      .read = [databases](const AgentToolCall& call) -> std::optional<AgentToolReading> {
        std::optional<AgentSqlReading> reading = read_agent_sql(databases, call.arguments);
        if (!reading) return std::nullopt;
        const bool reads_only = reading->reads_only();
        return AgentToolReading{reads_only, std::make_shared<const AgentSqlReading>(std::move(*reading))};
      },
  });
  return tools;
}

}  // namespace qv

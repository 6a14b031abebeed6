#include "commands/database/database_commands.h"

#include "commands/database/statement_commands.h"
#include "database/connection.h"
#include "errors/error_mapping.h"
#include "forwards/forward_registry.h"
#include "json/decode.h"
#include "json/json.h"
#include "performance/performance.h"
#include "profiles/profile_store.h"
#include "runtime/deadline.h"
#include "shell/app.h"
#include "ssh/health.h"
#include "state/app_state.h"
#include "text/unicode.h"

namespace qv {

DatabaseManager& database_of(CommandContext& context) {
  if (!context.state().get<DatabaseManager>()) throw internal_error("estado de banco de dados ausente");
  return *context.state().get<DatabaseManager>();
}

DbConnectionKey window_connection_key(CommandContext& context, const json::CommandArgs& args) {
  return database_connection_key(context.window_label(), args.get<std::string>("profileId"));
}

namespace {

using Clock = std::chrono::steady_clock;

ForwardRegistry& forwards_of(AppState& state) {
  if (!state.get<ForwardRegistry>()) throw internal_error("registro de túneis ausente");
  return *state.get<ForwardRegistry>();
}

// Opens the tunnel (when the profile has one) and connects; a tunnel opened
// for a connection that then fails is closed again.
DbConnectionInfo connect_through_tunnel(CommandContext& context, const std::string& profile_id,
                                        DbConnectParams params, bool record_spans) {
  AppState& state = context.state();
  Clock::time_point start = Clock::now();
  const bool tunnelled = open_database_tunnel(state, context.window_label(), profile_id, params);
  if (record_spans) state.get<PerformanceRecorder>()->record("db.connection.transport", elapsed_ms(start), 0, 1, 0);
  start = Clock::now();
  const DbConnectionKey key = database_connection_key(context.window_label(), profile_id);
  try {
    DbConnectionInfo info = connect_database_engine(database_of(context), key, std::move(params));
    if (record_spans) state.get<PerformanceRecorder>()->record("db.connection.open", elapsed_ms(start), 0, 1, 1);
    return info;
  } catch (...) {
    if (tunnelled) close_database_tunnel(forwards_of(state), context.window_label(), profile_id);
    throw;
  }
}

Json db_connect(CommandContext& context, const json::CommandArgs& args) {
  const auto profile_id = args.get<std::string>("profileId");
  ProfileStore& store = *context.state().get<ProfileStore>();
  const Clock::time_point start = Clock::now();
  DbConnectParams params = resolve_database_connect_params(store, profile_id, std::nullopt);
  context.state().get<PerformanceRecorder>()->record("db.connection.profile", elapsed_ms(start), 0, 1, 0);
  const DbConnectionInfo info = connect_through_tunnel(context, profile_id, std::move(params), true);
  store.mark_profile_connected(profile_id);
  return json::encode(info);
}

Json db_select_database(CommandContext& context, const json::CommandArgs& args) {
  const auto profile_id = args.get<std::string>("profileId");
  const auto database = args.get<std::string>("database");
  if (text::trim_white_space(database).empty()) throw validation_error("Escolha um banco de dados.");
  DbConnectParams params = resolve_database_connect_params(*context.state().get<ProfileStore>(), profile_id, database);
  if (params.engine == DbEngine::Sqlite) {
    throw validation_error("A conexão SQLite usa somente o arquivo configurado no perfil.");
  }
  return json::encode(connect_through_tunnel(context, profile_id, std::move(params), false));
}

Json db_disconnect(CommandContext& context, const json::CommandArgs& args) {
  const auto profile_id = args.get<std::string>("profileId");
  disconnect_database_profile(database_of(context), database_connection_key(context.window_label(), profile_id));
  close_database_tunnel(forwards_of(context.state()), context.window_label(), profile_id);
  return Json(nullptr);
}

Json db_connection_info(CommandContext& context, const json::CommandArgs& args) {
  const auto profile_id = args.get<std::string>("profileId");
  const std::optional<DbConnectionInfo> info = read_database_connection_info(
      database_of(context), database_connection_key(context.window_label(), profile_id));
  return info ? json::encode(*info) : Json(nullptr);
}

Json db_health_probe(CommandContext& context, const json::CommandArgs& args) {
  const auto profile_id = args.get<std::string>("profileId");
  const DbConnection connection =
      require_connected_database(database_of(context), database_connection_key(context.window_label(), profile_id));
  const Clock::time_point start = Clock::now();
  probe_database_health(connection, start + kDbHealthProbeLimit.get());
  const std::uint64_t rtt_ms = elapsed_ms(start);
  context.state().get<PerformanceRecorder>()->record("db.health_probe", rtt_ms, 0, 1, 1);
  return serialize_latency_sample(rtt_ms, unix_time_ms());
}

}  // namespace

bool open_database_tunnel(AppState& state, const std::string& window_label, const std::string& profile_id,
                          DbConnectParams& params) {
  ProfileStore& store = *state.get<ProfileStore>();
  const Profile profile = store.get_profile(profile_id);
  if (!profile.db_ssh_profile_id) return false;
  if (params.engine == DbEngine::Sqlite) throw validation_error("SQLite é um arquivo local e não usa túnel SSH.");
  // Connector/C checks the certificate's name only against the name it
  // connects to, and through a tunnel that is the local end.
  if (params.engine == DbEngine::Mysql && params.tls_mode == DbTlsMode::VerifyFull) {
    throw validation_error(
        "O modo TLS verify_full não funciona com MySQL por túnel SSH: o nome do servidor no certificado não pode "
        "ser conferido. Use verify_ca ou conecte sem túnel.");
  }
  const std::string& ssh_profile_id = *profile.db_ssh_profile_id;
  Profile ssh_profile;
  try {
    ssh_profile = store.get_profile(ssh_profile_id);
  } catch (const AppError&) {
    throw validation_error("O perfil SSH configurado como túnel deste banco não existe mais. Edite a conexão.");
  }
  if (ssh_profile.kind != ProfileKind::Ssh) {
    throw validation_error("O perfil configurado como túnel não é uma conexão SSH.");
  }
  ForwardRegistry& forwards = forwards_of(state);
  close_database_tunnel(forwards, window_label, profile_id);
  ForwardInfo forward;
  try {
    forward = start_local_forward(forwards, window_label, ssh_profile_id, 0, params.host, params.port);
  } catch (const AppError& failure) {
    if (failure.message.find("Conecte o perfil SSH") == std::string::npos) throw;
    throw validation_error(fmt::format("Conecte o perfil SSH \"{}\" antes de abrir este banco — o túnel passa por ele.",
                                       ssh_profile.name));
  }
  record_database_tunnel(forwards, window_label, profile_id, forward.forward_id);
  // The server's certificate is still checked against the profile's host.
  params.tls_server_name = std::string(text::trim_white_space(params.host));
  params.host = "127.0.0.1";
  params.port = forward.local_port;
  return true;
}

void register_database_commands(CommandTable& table) {
  table.add_window_release(WindowReleaseStage::AfterSessions, release_window_database_pools);
  table.add("db_connect", CommandMode::Async, db_connect);
  table.add("db_select_database", CommandMode::Async, db_select_database);
  table.add("db_disconnect", CommandMode::Async, db_disconnect);
  table.add("db_connection_info", CommandMode::Async, db_connection_info);
  table.add("db_health_probe", CommandMode::Async, db_health_probe);
  register_database_catalog_commands(table);
  register_statement_commands(table);
  register_transaction_commands(table);
  register_database_grid_commands(table);
}

void release_window_database_pools(App& app, const std::string& window_label) {
  if (!app.state || !app.state->get<DatabaseManager>()) return;
  disconnect_window_databases(*app.state->get<DatabaseManager>(), window_label);
}

}  // namespace qv

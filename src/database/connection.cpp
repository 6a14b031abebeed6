#include "database/connection.h"

#include <algorithm>

#include "credentials/secrets.h"
#include "database/errors.h"
#include "database/sql/functions.h"
#include "json/declared_forms.h"
#include "profiles/profile_store.h"
#include "runtime/deadline.h"
#include "text/unicode.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

const char* version_statement(DbEngine engine) {
  switch (engine) {
    case DbEngine::Postgres: return "SHOW server_version";
    case DbEngine::Mysql: return "SELECT VERSION()";
    case DbEngine::Sqlite: return "SELECT sqlite_version()";
  }
  return "";
}

DbPoolOptions pool_options(const DbConnectParams& params) {
  DbPoolOptions options;
  switch (params.engine) {
    case DbEngine::Postgres:
    case DbEngine::Mysql:
      options.max_connections = 5;
      options.min_connections = 2;
      options.idle_timeout = kDbIdleTimeout;
      break;
    case DbEngine::Sqlite:
      options.max_connections = 4;
      options.min_connections = 1;
      options.idle_timeout = kDbSqliteIdleTimeout;
      break;
  }
  if (params.read_only && params.engine == DbEngine::Postgres) options.after_connect = set_postgres_session_read_only;
  if (params.read_only && params.engine == DbEngine::Mysql) options.after_connect = set_mysql_session_read_only;
  if (params.read_only && params.engine == DbEngine::Sqlite) options.after_connect = set_sqlite_session_read_only;
  if (params.read_only && params.engine == DbEngine::Postgres) options.before_reuse = reset_postgres_session;
  if (params.read_only && params.engine == DbEngine::Mysql) options.before_reuse = reset_mysql_session;
  // Both resets end the read's transaction themselves: the read-only read
  // leaves its ROLLBACK to them, a round trip saved.
  options.before_reuse_ends_transaction = static_cast<bool>(options.before_reuse);
  return options;
}

DbConnectSettings connect_settings(const DbConnectParams& params) {
  DbConnectSettings settings;
  settings.engine = params.engine;
  settings.host = params.host;
  settings.port = params.port;
  settings.username = params.username;
  settings.password = params.password;
  switch (params.engine) {
    case DbEngine::Postgres: settings.database = default_postgres_database(params); break;
    case DbEngine::Mysql: settings.database = trimmed(params.database); break;
    case DbEngine::Sqlite: settings.database = params.database; break;
  }
  settings.tls_mode = params.tls_mode;
  settings.ca_file = params.ca_certificate_path;
  settings.tls_server_name = params.tls_server_name;
  settings.read_only = params.read_only;
  return settings;
}

}  // namespace

DbConnectParams resolve_database_connect_params(ProfileStore& store, const std::string& profile_id,
                                                const std::optional<std::string>& database_override) {
  const Profile profile = store.get_profile(profile_id);
  if (profile.kind != ProfileKind::Database) throw validation_error("Este perfil não é uma conexão de banco de dados.");
  if (!profile.db_engine) throw validation_error("Perfil sem engine de banco configurada.");

  DbConnectParams params;
  params.engine = *profile.db_engine;
  const std::string override_text = database_override ? trimmed(*database_override) : std::string();
  params.database = !override_text.empty() ? override_text : profile.database.value_or("");
  if (params.engine == DbEngine::Sqlite) {
    if (trimmed(params.database).empty()) throw validation_error("Perfil sem arquivo de banco SQLite configurado.");
  } else {
    CredentialStore& credentials = store.credentials();
    params.password = get_profile_secret(credentials, profile_id, ProfileSecretKind::DatabasePassword);
    if (!params.password) {
      // Profiles of older versions kept the database password as "password".
      std::optional<SecretString> older = get_profile_secret(credentials, profile_id, ProfileSecretKind::Password);
      if (older) {
        set_profile_secret(credentials, profile_id, ProfileSecretKind::DatabasePassword, *older);
        delete_profile_secret(credentials, profile_id, ProfileSecretKind::Password);
        params.password = std::move(older);
      }
    }
  }
  params.host = profile.host.value_or("");
  params.username = profile.username.value_or("");
  params.ca_certificate_path = profile.db_ca_certificate_path;
  params.port = profile.port.value_or(0);
  params.read_only = profile.db_read_only;
  params.tls_mode = profile.db_tls_mode;
  return params;
}

std::string default_postgres_database(const DbConnectParams& params) {
  std::string database = trimmed(params.database);
  if (params.engine == DbEngine::Postgres && database.empty()) return "postgres";
  return database;
}

void set_postgres_session_read_only(DbDriverConnection& connection, DbDeadline deadline) {
  connection.execute_within("SET default_transaction_read_only = on", deadline);
}

void set_mysql_session_read_only(DbDriverConnection& connection, DbDeadline deadline) {
  connection.execute_within("SET SESSION TRANSACTION READ ONLY", deadline);
}

void set_sqlite_session_read_only(DbDriverConnection& connection, DbDeadline deadline) {
  connection.execute_within("PRAGMA query_only = ON", deadline);
}

void reset_postgres_session(DbDriverConnection& connection, DbDeadline deadline) {
  connection.reset_session(deadline);
  // The reset sets the read-only setting again; a session without it is
  // not lent again.
  if (!connection.session_intact()) throw DbError(DbErrorCase::Other, "the session lost its read-only setting");
}

void reset_mysql_session(DbDriverConnection& connection, DbDeadline deadline) {
  // The reset sets the session up again, the read-only setting with it.
  connection.reset_session(deadline);
}

std::vector<std::string> read_postgres_denied_functions(DbDriverConnection& connection) {
  std::vector<std::string> names;
  std::unique_ptr<DbRows> rows = connection.query_text(kPostgresVolatileFunctionsSql);
  while (rows->next()) {
    std::optional<std::string> name = rows->get_text(0);
    const bool of_extension = rows->get_i64(1).value_or(1) != 0;
    if (name && (of_extension || !postgres_volatile_function_is_harmless(*name))) names.push_back(std::move(*name));
  }
  // The server sorts by its collation; the lookup wants byte order.
  std::sort(names.begin(), names.end());
  return names;
}

OpenedPool open_engine_pool(PerformanceRecorder& performance, const DbConnectParams& params) {
  DbPool pool = EnginePool::create(params.engine, pool_options(params), make_connector(connect_settings(params)));
  const Clock::time_point start = Clock::now();
  try {
    pool->open();
  } catch (const DbError& failure) {
    pool.reset();
    throw map_database_error(failure);
  }
  const std::uint64_t opened = pool->size();
  performance.record("db.pool.physical_connect", elapsed_ms(start), 0, opened,
                     params.engine == DbEngine::Sqlite ? 0 : opened);

  const Clock::time_point probe_start = Clock::now();
  std::optional<std::string> version;
  SqlDialect dialect = engine_sql_dialect(params.engine);
  std::shared_ptr<const std::vector<std::string>> denied;
  try {
    PooledConnection lease = pool->acquire();
    version = query_first_text(*lease, version_statement(params.engine));
    dialect = lease->sql_dialect();
    if (params.read_only && params.engine == DbEngine::Postgres) {
      denied = std::make_shared<const std::vector<std::string>>(read_postgres_denied_functions(*lease));
    }
  } catch (const DbError&) {
    // A server that will not tell its version is still connected; without
    // its catalog the fixed list of changing functions still holds.
  }
  if (version && version->empty()) version.reset();
  performance.record("db.connection.validate", elapsed_ms(probe_start), 0, 1, 1);
  return OpenedPool{std::move(pool), std::move(version), dialect, std::move(denied)};
}

DbConnectionInfo connect_database_engine(DatabaseManager& manager, const DbConnectionKey& key, DbConnectParams params) {
  std::unique_lock connect_lock(*manager.connect_lock);
  const auto refuse_in_transaction = [&] {
    const bool in_transaction =
        manager.transactions->read([&](const auto& sessions) { return sessions.find(key) != sessions.end(); });
    if (in_transaction) throw validation_error("Finalize a transação ativa antes de reconectar ou trocar o banco.");
  };
  refuse_in_transaction();

  DbConnection entry;
  entry.read_only = params.read_only;
  entry.engine = params.engine;
  entry.database = default_postgres_database(params);
  if (params.engine != DbEngine::Sqlite) entry.tls_mode = params.tls_mode;
  OpenedPool opened = open_engine_pool(*manager.performance, params);
  params = DbConnectParams();  // the password goes now

  // A begin or a script may have pinned a connection of the old pool while
  // this one opened: checked again where no other can start until the swap.
  std::unique_lock control(*manager.transaction_control_lock);
  try {
    refuse_in_transaction();
  } catch (const AppError&) {
    control.unlock();
    close_database_pool(opened.pool);
    throw;
  }
  cancel_profile_executions(manager, key);
  invalidate_database_metadata(manager, key);

  entry.pool = std::move(opened.pool);
  entry.server_version = std::move(opened.server_version);
  entry.sql_dialect = opened.sql_dialect;
  entry.denied_functions = std::move(opened.denied_functions);
  entry.connected_at = Clock::now();
  const DbConnectionInfo info{entry.engine, entry.database, entry.read_only, entry.server_version, entry.tls_mode};
  std::optional<DbConnection> replaced = manager.connections.write([&](auto& connections) {
    std::optional<DbConnection> previous;
    if (const auto found = connections.find(key); found != connections.end()) {
      previous = std::move(found->second);
      connections.erase(found);
    }
    connections.emplace(key, std::move(entry));
    return previous;
  });
  control.unlock();
  if (replaced) close_database_pool(replaced->pool);
  return info;
}

std::optional<DbConnectionInfo> read_database_connection_info(DatabaseManager& manager, const DbConnectionKey& key) {
  return manager.connections.read([&](const auto& connections) -> std::optional<DbConnectionInfo> {
    const auto found = connections.find(key);
    if (found == connections.end()) return std::nullopt;
    const DbConnection& entry = found->second;
    return DbConnectionInfo{entry.engine, entry.database, entry.read_only, entry.server_version, entry.tls_mode};
  });
}

void probe_database_health(const DbConnection& connection, DbDeadline deadline) {
  if (connection.engine == DbEngine::Sqlite) {
    throw validation_error("SQLite é local e não possui latência de transporte remoto.");
  }
  std::optional<PooledConnection> lease = connection.pool->try_acquire_idle();
  if (!lease) throw validation_error("Sondagem adiada: pool de banco ocupado.");
  try {
    (*lease)->execute_within("SELECT 1", deadline);
  } catch (const DbError& failure) {
    throw map_database_error(failure);
  }
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::DbConnectionInfo> {
  using Form = Record<qv::DbConnectionInfo, JsonForm>;
  static constexpr std::string_view name = "DbConnectionInfo";
  static constexpr auto fields = std::tuple{
      Field{"engine", &DbConnectionInfo::engine},      Field{"database", &DbConnectionInfo::database},
      Field{"readOnly", &DbConnectionInfo::read_only}, Field{"serverVersion", &DbConnectionInfo::server_version},
      Field{"tlsMode", &DbConnectionInfo::tls_mode},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::DbConnectionInfo)

}  // namespace qv::json

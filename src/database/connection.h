// Connecting a database profile in a window: the profile's parameters, the
// pool of its engine, the swap of the window's connection entry, what the
// UI is told about a connection, and the latency probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "credentials/secret_string.h"
#include "database/manager.h"
#include "json/codec_fwd.h"
#include "profiles/profile.h"
#include "runtime/waits.h"

namespace qv {

class ProfileStore;

inline constexpr NamedWait kDbHealthProbeLimit{"db.health_probe", std::chrono::seconds(5)};

// The resolved parameters of one profile; the password is wiped when they go.
struct DbConnectParams {
  std::string host;
  std::string username;
  std::string database;  // the database name, or the SQLite file path
  std::optional<SecretString> password;
  std::optional<std::string> ca_certificate_path;
  std::uint16_t port = 0;
  bool read_only = false;
  DbEngine engine = DbEngine::Postgres;
  DbTlsMode tls_mode = DbTlsMode::Prefer;
  // Set when a tunnel replaced host: the host the server certificate is
  // checked against (PostgreSQL).
  std::optional<std::string> tls_server_name;
};

// What db_connect, db_select_database and db_connection_info answer.
struct DbConnectionInfo {
  DbEngine engine = DbEngine::Postgres;
  std::string database;
  bool read_only = false;
  std::optional<std::string> server_version;
  std::optional<DbTlsMode> tls_mode;
};

// The profile, its stored password (an older "password" secret is moved to
// "database_password" on the way) and, for a database switch, the chosen
// database. Throws AppError.
DbConnectParams resolve_database_connect_params(ProfileStore& store, const std::string& profile_id,
                                                const std::optional<std::string>& database_override);

// The database a pool opens: the trimmed database, or "postgres" for a
// PostgreSQL profile that names none.
std::string default_postgres_database(const DbConnectParams& params);

// The after-connect hooks of read-only pools.
void set_postgres_session_read_only(DbDriverConnection& connection, DbDeadline deadline);
void set_mysql_session_read_only(DbDriverConnection& connection, DbDeadline deadline);
// SQLite opens the file read-only as well; this refuses writes to what the
// connection reaches besides it (temporary tables, attached files).
void set_sqlite_session_read_only(DbDriverConnection& connection, DbDeadline deadline);
// What read-only pools run on a connection given back: whatever a read
// left on its session (a setting, a variable, a session lock, a dblink
// connection, taken by a function the reading could not see, such as one
// the database's owner wrote) goes, and the session is set up as the pool
// opened it, before the next user gets it.
void reset_postgres_session(DbDriverConnection& connection, DbDeadline deadline);
void reset_mysql_session(DbDriverConnection& connection, DbDeadline deadline);
// The volatile functions of the server's pg_catalog that act outside the
// transaction (the harmless readers left out) and those of every installed
// extension, whatever its schema, sorted.
std::vector<std::string> read_postgres_denied_functions(DbDriverConnection& connection);

struct OpenedPool {
  DbPool pool;
  std::optional<std::string> server_version;
  SqlDialect sql_dialect;
  std::shared_ptr<const std::vector<std::string>> denied_functions;
};
// Builds the engine's settings and pool, opens it to its minimum within the
// acquire time-out and asks the server's version. Throws the AppError of
// map_database_error.
OpenedPool open_engine_pool(PerformanceRecorder& performance, const DbConnectParams& params);

// Opens a fresh pool for the key and puts it in place of the key's previous
// connection (whose executions are cancelled and pool closed), under the
// connect lock. Refused while the key has a transaction session. The
// parameters are consumed. Throws AppError.
DbConnectionInfo connect_database_engine(DatabaseManager& manager, const DbConnectionKey& key, DbConnectParams params);

// The key's connection as the UI sees it; none when it is not connected.
std::optional<DbConnectionInfo> read_database_connection_info(DatabaseManager& manager, const DbConnectionKey& key);

// One "SELECT 1" on a connection that is idle at this moment, finished by
// `deadline`. Throws AppError: SQLite's refusal, "Sondagem adiada: pool de
// banco ocupado." when no connection is idle (or the pool is closed), the
// mapped failure of the statement, timeout_error past the deadline.
void probe_database_health(const DbConnection& connection, DbDeadline deadline);

}  // namespace qv

template <>
struct qv::json::Codec<qv::DbConnectionInfo> : qv::json::Declared<qv::DbConnectionInfo> {};
QV_JSON_DECLARED(qv::DbConnectionInfo)

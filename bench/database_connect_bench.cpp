// Connecting a database profile (resolve, open the pool's minimum side by
// side, ask the version, mark the profile) to the loopback PostgreSQL and
// MariaDB of scripts/test-services, plain and over TLS, beside `psql -c
// 'select 1'` and `mariadb -e 'select 1'`; and the health probe's round trip
// beside a "SELECT 1" timed straight on the engines' own libraries.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cstdlib>
#include <filesystem>

#include "credentials/credential_store.h"
#include "database/connection.h"
#include "profiles/profile_store.h"
#include "runtime/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Server {
  std::string host, user, password, database, ca;
  std::uint16_t port = 0;
  std::uint16_t tls_port = 0;
};

std::optional<Server> server(qv::DbEngine engine) {
  const std::string prefix = engine == qv::DbEngine::Postgres ? "QV_TEST_PG_" : "QV_TEST_MARIADB_";
  const auto env = [&](const std::string& name) -> std::string {
    const char* value = std::getenv((prefix + name).c_str());
    return value ? value : "";
  };
  if (env("PORT").empty()) return std::nullopt;
  const char* ca = std::getenv("QV_TEST_CA_FILE");
  return Server{env("HOST"), env("USER"), env("PASSWORD"), env("DATABASE"), ca ? ca : "",
                static_cast<std::uint16_t>(std::stoi(env("PORT"))),
                static_cast<std::uint16_t>(std::stoi(env("TLS_PORT")))};
}

std::filesystem::path temp_folder() {
  char pattern[] = "/tmp/qv-db-bench-XXXXXX";
  return ::mkdtemp(pattern);
}

// The engine of the benchmark's first argument (1 MariaDB, else PostgreSQL) and
// its server; none (the benchmark skipped) when the services are missing.
std::optional<std::pair<qv::DbEngine, Server>> target_of(benchmark::State& state) {
  const auto engine = state.range(0) == 1 ? qv::DbEngine::Mysql : qv::DbEngine::Postgres;
  std::optional<Server> found = server(engine);
  if (!found) {
    state.SkipWithError("database servers not set: start scripts/test-services");
    return std::nullopt;
  }
  return std::pair{engine, std::move(*found)};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// args: engine (0 PostgreSQL, 1 MariaDB), TLS (0 plain, 1 verify_ca).
void BM_DbConnect(benchmark::State& state) {
  const auto found = target_of(state);
  if (!found) return;
  const auto& [engine, target] = *found;
  const bool tls = state.range(1) != 0;
  const std::filesystem::path dir = temp_folder();
  auto profiles = qv::load_profiles(dir, std::make_shared<qv::InMemoryCredentialStore>());
  qv::ProfileInput input;
  input.name = "bench";
  input.kind = qv::ProfileKind::Database;
  input.db_engine = engine;
  input.host = target.host;
  input.port = tls ? target.tls_port : target.port;
  input.username = target.user;
  input.database = target.database;
  input.db_tls_mode = tls ? qv::DbTlsMode::VerifyCa : qv::DbTlsMode::Disable;
  if (tls) input.db_ca_certificate_path = target.ca;
  const qv::Profile profile = profiles->new_profile_record(input, false);
  qv::set_profile_secret(profiles->credentials(), profile.id, qv::ProfileSecretKind::DatabasePassword,
                         qv::SecretString(target.password));
  auto manager = qv::create_database_manager(std::make_shared<qv::PerformanceRecorder>());
  const std::string key = qv::database_connection_key("main", profile.id);
  for (auto _ : state) {
    qv::connect_database_engine(*manager, key,
                                qv::resolve_database_connect_params(*profiles, profile.id, std::nullopt));
    profiles->mark_profile_connected(profile.id);
    state.PauseTiming();
    qv::disconnect_database_profile(*manager, key);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DbConnect)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The engines' own command-line clients connecting and running "select 1".
void BM_ClientSelect1(benchmark::State& state) {
  const auto found = target_of(state);
  if (!found) return;
  const auto& [engine, target] = *found;
  const bool tls = state.range(1) != 0;
  qv::ProcessSpec spec;
  const std::string port = std::to_string(tls ? target.tls_port : target.port);
  if (engine == qv::DbEngine::Postgres) {
    spec.program = "psql";
    spec.args = {"-X", "-q", "-At", "-c", "select 1",
                 "host=" + target.host + " port=" + port + " user=" + target.user + " dbname=" + target.database +
                     (tls ? " sslmode=verify-ca sslrootcert=" + target.ca : " sslmode=disable")};
    spec.extra_env = {{"PGPASSWORD", target.password}};
  } else {
    spec.program = "mariadb";
    spec.args = {"--no-defaults", "-h", target.host, "-P", port, "-u", target.user, target.database, "-N",
                 "-e", "select 1"};
    if (tls) {
      spec.args.push_back("--ssl-ca=" + target.ca);
    } else {
      spec.args.push_back("--skip-ssl");
    }
    spec.extra_env = {{"MYSQL_PWD", target.password}};
  }
  for (auto _ : state) {
    const auto output = qv::run_and_capture(spec, std::chrono::seconds(30));
    if (!output || output.value().exit_code != 0) {
      state.SkipWithError("the client failed");
      return;
    }
  }
}
BENCHMARK(BM_ClientSelect1)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The health probe on an idle pooled connection; the counter is its rttMs.
void BM_HealthProbe(benchmark::State& state) {
  const auto found = target_of(state);
  if (!found) return;
  const auto& [engine, target] = *found;
  auto manager = qv::create_database_manager(std::make_shared<qv::PerformanceRecorder>());
  qv::DbConnectParams params;
  params.engine = engine;
  params.host = target.host;
  params.port = target.port;
  params.username = target.user;
  params.password = qv::SecretString(target.password);
  params.database = target.database;
  params.tls_mode = qv::DbTlsMode::Disable;
  const std::string key = qv::database_connection_key("main", "bench");
  qv::connect_database_engine(*manager, key, std::move(params));
  const qv::DbConnection connection = qv::require_connected_database(*manager, key);
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    qv::probe_database_health(connection, start + std::chrono::seconds(5));
    total += ms_since(start);
  }
  state.counters["rtt_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  qv::disconnect_database_profile(*manager, key);
}
BENCHMARK(BM_HealthProbe)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// "SELECT 1" on a connection of the engine's own library, for the probe
// (arg 0 PostgreSQL, 1 MariaDB, 2 PostgreSQL's extended protocol).
void BM_LibrarySelect1(benchmark::State& state) {
  const auto found = target_of(state);
  if (!found) return;
  const auto& [engine, target] = *found;
  if (engine == qv::DbEngine::Postgres) {
    const std::string info = "host=" + target.host + " port=" + std::to_string(target.port) +
                             " user=" + target.user + " dbname=" + target.database + " password=" +
                             target.password + " sslmode=disable";
    PGconn* conn = PQconnectdb(info.c_str());
    // Arg 2: the extended protocol, which every statement of ours uses.
    if (state.range(0) == 2) {
      for (auto _ : state) PQclear(PQexecParams(conn, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0));
    } else {
      for (auto _ : state) PQclear(PQexec(conn, "SELECT 1"));
    }
    PQfinish(conn);
  } else {
    MYSQL* mysql = mysql_init(nullptr);
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_real_connect(mysql, target.host.c_str(), target.user.c_str(), target.password.c_str(),
                       target.database.c_str(), target.port, nullptr, 0);
    for (auto _ : state) {
      mysql_query(mysql, "SELECT 1");
      mysql_free_result(mysql_store_result(mysql));
    }
    mysql_close(mysql);
  }
}
BENCHMARK(BM_LibrarySelect1)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

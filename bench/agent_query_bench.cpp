// The agent's database_query arm, as the agent reaches it once the
// dispatcher found nothing to ask: the text read on the window's
// connection (the catalog asked about the names it may call), run, and
// shaped for the agent. A short read calling built-ins on columns named
// after a dot, the way the agent writes them, on the PostgreSQL and MariaDB
// of scripts/test-services, on writable and read-only profiles. Each
// benchmark reports its mean time in milliseconds ("ms"); compare two
// builds with bench/paired_bench.py.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent_tools/agent_tool.h"
#include "database/agent_tools.h"
#include "database/connection.h"
#include "database/manager.h"
#include "json/json.h"
#include "manual_timing.h"
#include "performance/performance.h"
#include "runtime/cancellation.h"

namespace {

std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

// Arguments: the engine (0 PostgreSQL, 1 MariaDB) and a read-only profile.
void BM_AgentDatabaseQuery(benchmark::State& state) {
  const bool mariadb = state.range(0) == 1;
  const std::string prefix = mariadb ? "QV_TEST_MARIADB_" : "QV_TEST_PG_";
  if (env(prefix + "PORT").empty()) return state.SkipWithError("the server is not set (scripts/test-services)");
  const std::shared_ptr<qv::DatabaseManager> databases =
      qv::create_database_manager(std::make_shared<qv::PerformanceRecorder>());
  qv::DbConnectParams params;
  params.engine = mariadb ? qv::DbEngine::Mysql : qv::DbEngine::Postgres;
  params.host = env(prefix + "HOST");
  params.port = static_cast<std::uint16_t>(std::stoi(env(prefix + "PORT")));
  params.username = env(prefix + "USER");
  params.password = qv::SecretString(env(prefix + "PASSWORD"));
  params.database = env(prefix + "DATABASE");
  params.tls_mode = qv::DbTlsMode::Disable;
  params.read_only = state.range(1) == 1;
  const qv::DbConnectionKey key = qv::database_connection_key("main", "bench");
  qv::connect_database_engine(*databases, key, std::move(params));
  const std::string sql =
      mariadb ? "SELECT s.seq, LOWER(CONCAT('Valor ', s.seq)), ROUND(s.seq / 3, 2) FROM seq_1_to_20 s ORDER BY s.seq"
              : "SELECT s.n, lower('Valor ' || s.n), round(s.n / 3.0, 2) FROM generate_series(1, 20) AS s(n) "
                "ORDER BY s.n";
  const qv::Json arguments{{"_ownerLabel", "main"}, {"profileId", "bench"}, {"sql", sql}, {"maxRows", 50}};
  const qv::CancellationToken cancel;
  const auto once = [&] {
    const qv::AgentToolCall call{"main", arguments, cancel};
    const qv::Json out = qv::run_database_query(databases, call);
    if (out["rowCount"] != 20) state.SkipWithError("database_query failed");
  };
  qv::bench::timed(state, once);
  qv::disconnect_database_profile(*databases, key);
}

}  // namespace

BENCHMARK(BM_AgentDatabaseQuery)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);


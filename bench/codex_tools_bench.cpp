// The agent's tools beside the reference clients, on scripts/test-services:
//   read      remote_read_text of a 5 MiB file beside `ssh host cat` over a
//             multiplexed (already open) OpenSSH connection;
//   write     remote_write_text replacing a 64 KiB text file beside
//             `ssh host 'cat > file'` of the same bytes over the same;
//   exec      remote_exec of `true` beside `ssh host true` over the same;
//   list      remote_list of a folder of 300 files beside `ssh host ls -la`;
//   delete    remote_delete_path of a tree of 5 folders with 20 files each
//             beside `ssh host rm -rf` (the tree made anew, untimed, before
//             each run);
//   query     database_query of 200 rows x 20 columns beside `psql -At`.
// Each benchmark reports its mean time in milliseconds ("ms"); run the
// reference and the tool in turn and compare the counters.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent_tools/agent_tool.h"
#include "bench_session.h"
#include "manual_timing.h"
#include "credentials/credential_store.h"
#include "database/connection.h"
#include "database/agent_tools.h"
#include "database/manager.h"
#include "json/json.h"
#include "openssh_reference.h"
#include "performance/performance.h"
#include "profiles/profile_store.h"
#include "place/ssh_root_shell.h"
#include "remote_files/agent_tools.h"
#include "ssh/session_registry.h"
#include "runtime/cancellation.h"
#include "runtime/keyed_locks.h"
#include "runtime/process.h"
#include "text/uuid.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 5 * 1024 * 1024;

struct Remote {
  qv::test::SshTestServer server;
  qv::AgentRemoteSources sources;
  qv::AgentTools tools;  // the remote files area's tools on those sources
  std::string profile_id;
  fs::path file;
  fs::path control;  // OpenSSH's multiplexing socket
  fs::path dir;      // the profiles' folder, which holds the socket too
};

Remote* remote() {
  static Remote* shared = []() -> Remote* {
    if (!std::getenv("QV_TEST_SSH_PORT")) return nullptr;
    auto* r = new Remote;
    r->server = qv::test::ssh_test_server();
    char pattern[] = "/tmp/qv-tools-bench-XXXXXX";
    r->dir = ::mkdtemp(pattern);
    const fs::path& dir = r->dir;
    r->sources.profiles = qv::load_profiles(dir, std::make_shared<qv::InMemoryCredentialStore>());
    qv::ProfileInput input;
    input.name = "bench";
    input.kind = qv::ProfileKind::Ssh;
    input.host = "127.0.0.1";
    input.port = r->server.port;
    input.username = r->server.user;
    r->profile_id = r->sources.profiles->new_profile_record(input, false).id;
    r->sources.ssh_sessions = qv::create_ssh_session_registry(nullptr, std::make_shared<qv::PerformanceRecorder>());
    r->sources.remote_saves = std::make_shared<qv::KeyedLocks>();
    r->sources.root_shells = qv::SshRootShellSpares::create();
    qv::bench::add_bench_session(*r->sources.ssh_sessions, r->server, r->profile_id);
    r->tools = qv::remote_agent_tools(r->sources);
    r->file = fs::path(r->server.home) / ("qv-tools-bench-" + qv::text::new_uuid_v4() + ".txt");
    std::ofstream(r->file, std::ios::binary) << std::string(kFileBytes, 'x');
    r->control = dir / "cm";
    std::atexit([] {
      std::error_code ignored;
      fs::remove(remote()->file, ignored);
      fs::remove_all(remote()->dir, ignored);
    });
    return r;
  }();
  return shared;
}

// `ssh host <command>` through the master connection, which the first call opens.
qv::ProcessSpec multiplexed_ssh(const Remote& r, const std::string& command) {
  qv::ProcessSpec spec = qv::bench::ssh_command(r.server, {command});
  const std::vector<std::string> control{"-o", "ControlMaster=auto", "-o", "ControlPath=" + r.control.string(),
                                         "-o", "ControlPersist=120"};
  spec.args.insert(spec.args.begin(), control.begin(), control.end());
  return spec;
}

using qv::bench::timed;

qv::Json tool(const qv::AgentTools& tools, std::string_view name, qv::Json arguments) {
  arguments["_ownerLabel"] = "main";
  return qv::run_agent_tool(tools, name, arguments, qv::CancellationToken());
}

void BM_RemoteReadText(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  timed(state, [&] {
    const qv::Json read =
        tool(r->tools, "remote_read_text",
             {{"profileId", r->profile_id}, {"path", r->file.string()}, {"_workspaceRoot", r->server.home}});
    if (read["size"] != kFileBytes) state.SkipWithError("short read");
  });
}

void BM_SshCat(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  timed(state, [&] {
    auto out = qv::run_and_capture(multiplexed_ssh(*r, "cat " + r->file.string()), std::chrono::seconds(60));
    if (!out || out.value().stdout_bytes.size() != kFileBytes) state.SkipWithError("ssh cat failed");
  });
}

constexpr std::size_t kWriteBytes = 64 * 1024;

// A 64 KiB text of the SSH user's, and the two texts the runs write into it
// in turn (so that each run changes it).
fs::path write_target(const Remote& r) {
  static const fs::path* target = [&] {
    auto* made = new fs::path(fs::path(r.server.home) / ("qv-tools-bench-write-" + qv::text::new_uuid_v4() + ".txt"));
    std::ofstream(*made, std::ios::binary) << std::string(kWriteBytes, 'w');
    if (const passwd* account = ::getpwnam(r.server.user.c_str())) {
      (void)::lchown(made->c_str(), account->pw_uid, account->pw_gid);
    }
    std::atexit([] { fs::remove(*target); });
    return made;
  }();
  return *target;
}

std::string write_text(int run) { return std::string(kWriteBytes - 1, run % 2 == 0 ? 'a' : 'b') + "\n"; }

void BM_RemoteWriteText(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  const std::string target = write_target(*r).string();
  int run = 0;
  timed(state, [&] {
    const qv::Json out = tool(r->tools, "remote_write_text",
                              {{"profileId", r->profile_id},
                               {"path", target},
                               {"content", write_text(run++)},
                               {"_workspaceRoot", r->server.home}});
    if (out["size"] != kWriteBytes) state.SkipWithError("remote_write_text failed");
  });
}

void BM_SshCatWrite(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  const fs::path local = r->control.parent_path() / "write.txt";
  std::ofstream(local, std::ios::binary) << write_text(0);
  // ssh with the file on its standard input.
  qv::ProcessSpec spec = multiplexed_ssh(*r, "cat > " + write_target(*r).string());
  spec.args.insert(spec.args.begin(), {"-c", "exec \"$0\" \"$@\" < \"$QV_BENCH_INPUT\"", spec.program});
  spec.program = "sh";
  spec.extra_env["QV_BENCH_INPUT"] = local.string();
  timed(state, [&] {
    auto out = qv::run_and_capture(spec, std::chrono::seconds(60));
    if (!out || out.value().exit_code != 0) state.SkipWithError("ssh cat > failed");
  });
}

void BM_RemoteExecTrue(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  timed(state, [&] {
    const qv::Json out = tool(r->tools, "remote_exec",
                              {{"profileId", r->profile_id}, {"command", "true"}, {"_workspaceRoot", r->server.home}});
    if (out["exitCode"] != 0) state.SkipWithError("remote_exec failed");
  });
}

void BM_SshTrue(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  timed(state, [&] {
    auto out = qv::run_and_capture(multiplexed_ssh(*r, "true"), std::chrono::seconds(60));
    if (!out || out.value().exit_code != 0) state.SkipWithError("ssh true failed");
  });
}

constexpr int kListFiles = 300;

// A folder of the SSH user with `files` empty files in each of `folders`
// sub-folders (or directly in it when `folders` is 0).
void make_tree(const Remote& r, const fs::path& top, int folders, int files) {
  const auto fill = [&](const fs::path& folder) {
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
  };
  if (folders == 0) fill(top);
  for (int i = 0; i < folders; ++i) fill(top / ("d" + std::to_string(i)));
  // Made as root: handed to the SSH user, who deletes it.
  if (const passwd* account = ::getpwnam(r.server.user.c_str())) {
    (void)::lchown(top.c_str(), account->pw_uid, account->pw_gid);
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      (void)::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid);
    }
  }
}

fs::path list_folder(const Remote& r) {
  // Kept past the end of main, for the clean-up at exit.
  static const fs::path* folder = [&] {
    auto* made = new fs::path(fs::path(r.server.home) / ("qv-tools-bench-list-" + qv::text::new_uuid_v4()));
    make_tree(r, *made, 0, kListFiles);
    std::atexit([] { fs::remove_all(*folder); });
    return made;
  }();
  return *folder;
}

void BM_RemoteList(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  const std::string folder = list_folder(*r).string();
  timed(state, [&] {
    const qv::Json out = tool(r->tools, "remote_list",
                              {{"profileId", r->profile_id}, {"path", folder}, {"_workspaceRoot", r->server.home}});
    if (out["total"] != kListFiles) state.SkipWithError("remote_list failed");
  });
}

void BM_SshLs(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  const std::string folder = list_folder(*r).string();
  timed(state, [&] {
    auto out = qv::run_and_capture(multiplexed_ssh(*r, "ls -la " + folder), std::chrono::seconds(60));
    if (!out || out.value().exit_code != 0) state.SkipWithError("ssh ls failed");
  });
}

// Each run deletes a tree made anew before it, outside the timing.
template <class F>
void timed_delete(benchmark::State& state, const Remote& r, F&& remove) {
  const fs::path tree = fs::path(r.server.home) / ("qv-tools-bench-delete-" + qv::text::new_uuid_v4());
  make_tree(r, tree, 0, 1);
  remove(tree.string());  // warm
  double total = 0;
  for (auto _ : state) {
    make_tree(r, tree, 5, 20);
    const auto start = Clock::now();
    remove(tree.string());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    total += ms;
    state.SetIterationTime(ms / 1000.0);
    if (fs::exists(tree)) state.SkipWithError("the tree is still there");
  }
  state.counters["ms"] = total / static_cast<double>(state.iterations());
}

void BM_RemoteDeletePath(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  timed_delete(state, *r, [&](const std::string& path) {
    tool(r->tools, "remote_delete_path",
         {{"profileId", r->profile_id}, {"path", path}, {"_workspaceRoot", r->server.home}});
  });
}

void BM_SshRmRf(benchmark::State& state) {
  Remote* r = remote();
  if (!r) return state.SkipWithError("QV_TEST_SSH_PORT not set (scripts/test-services)");
  timed_delete(state, *r, [&](const std::string& path) {
    auto out = qv::run_and_capture(multiplexed_ssh(*r, "rm -rf " + path), std::chrono::seconds(60));
    if (!out || out.value().exit_code != 0) state.SkipWithError("ssh rm failed");
  });
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string wide_query() {
  std::string sql = "SELECT ";
  for (int i = 0; i < 20; ++i)
    sql += (i ? ", " : "") + std::string("'valor ' || (n * ") + std::to_string(i + 1) + ") AS c" + std::to_string(i);
  return sql + " FROM generate_series(1, 200) n";
}

void BM_DatabaseQuery(benchmark::State& state) {
  if (env("QV_TEST_PG_PORT").empty()) return state.SkipWithError("QV_TEST_PG_PORT not set (scripts/test-services)");
  const std::shared_ptr<qv::DatabaseManager> databases =
      qv::create_database_manager(std::make_shared<qv::PerformanceRecorder>());
  qv::DbConnectParams params;
  params.engine = qv::DbEngine::Postgres;
  params.host = env("QV_TEST_PG_HOST");
  params.port = static_cast<std::uint16_t>(std::stoi(env("QV_TEST_PG_PORT")));
  params.username = env("QV_TEST_PG_USER");
  params.password = qv::SecretString(env("QV_TEST_PG_PASSWORD"));
  params.database = env("QV_TEST_PG_DATABASE");
  params.tls_mode = qv::DbTlsMode::Disable;
  const qv::DbConnectionKey key = qv::database_connection_key("main", "bench");
  qv::connect_database_engine(*databases, key, std::move(params));
  const std::string sql = wide_query();
  const qv::AgentTools tools = qv::database_agent_tools(databases);
  timed(state, [&] {
    const qv::Json out = tool(tools, "database_query", {{"profileId", "bench"}, {"sql", sql}, {"maxRows", 200}});
    if (out["rowCount"] != 200) state.SkipWithError("database_query failed");
  });
  qv::disconnect_database_profile(*databases, key);
}

void BM_Psql(benchmark::State& state) {
  if (env("QV_TEST_PG_PORT").empty()) return state.SkipWithError("QV_TEST_PG_PORT not set (scripts/test-services)");
  qv::ProcessSpec spec;
  spec.program = "psql";
  spec.args = {"-At",
               "-h",
               env("QV_TEST_PG_HOST"),
               "-p",
               env("QV_TEST_PG_PORT"),
               "-U",
               env("QV_TEST_PG_USER"),
               "-d",
               env("QV_TEST_PG_DATABASE"),
               "-c",
               wide_query()};
  spec.extra_env["PGPASSWORD"] = env("QV_TEST_PG_PASSWORD");
  timed(state, [&] {
    auto out = qv::run_and_capture(spec, std::chrono::seconds(60));
    if (!out || out.value().exit_code != 0) state.SkipWithError("psql failed");
  });
}

}  // namespace

BENCHMARK(BM_RemoteReadText)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SshCat)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteList)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SshLs)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteDeletePath)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SshRmRf)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteWriteText)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SshCatWrite)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteExecTrue)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SshTrue)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatabaseQuery)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Psql)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

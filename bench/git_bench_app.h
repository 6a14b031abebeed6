// What the git command benchmarks share: fixture repositories made by git
// itself, an application holding the git commands with trusted folders, the
// optional session on the test sshd, and the timed loop beside git run with
// the runner's own environment.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/application.h"
#include "bench_session.h"
#include "commands/git/git_commands.h"
#include "git/local_runner.h"
#include "json/json.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "openssh_reference.h"
#include "platform/fake_host.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "place/handle.h"
#include "workspace_trust/store.h"

namespace qv::bench {

// The session bench_session.h registers: window "main", profile "bench".
inline constexpr const char* kGitBenchSessionId = "bench-session";

// git for making fixtures: fixed identity, no system configuration. Returns
// its standard output; a non-zero exit throws unless `may_fail`.
inline std::string fixture_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                               const std::string& input = {}, bool may_fail = false) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.cwd = dir;
  spec.stdin_mode = input.empty() ? StdinMode::Null : StdinMode::Pipe;
  spec.extra_env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_AUTHOR_NAME", "Bench"},
                    {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
                    {"GIT_COMMITTER_NAME", "Bench"},
                    {"GIT_COMMITTER_EMAIL", "bench@example.invalid"}};
  SpawnResult<Process> process = Process::spawn(spec);
  if (!process) throw std::runtime_error("git não iniciou");
  if (!input.empty()) {
    process->write_stdin(input);
    process->close_stdin();
  }
  const ProcessOutput output = process->capture(std::chrono::minutes(10));
  if (output.exit_code != 0 && !may_fail) throw std::runtime_error("git falhou: " + output.stderr_bytes);
  return output.stdout_bytes;
}

// A folder the test sshd's user can read once it is handed over.
inline void make_bench_folder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

// git itself in the folder, with the runner's own environment; the size of
// its standard output. A non-zero exit throws unless `any_exit`.
inline std::size_t run_reference_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                     bool any_exit = false) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.env = local_git_environment(args);
  spec.cwd = dir;
  auto output = run_and_capture(spec, std::chrono::minutes(2));
  if (!output || (!any_exit && output->exit_code != 0)) throw std::runtime_error("git falhou");
  return output->stdout_bytes.size();
}

inline Json local_git_target(const std::filesystem::path& dir) {
  return Json{{"kind", "local"}, {"root", dir.string()}};
}

// User + system CPU seconds of this process and of the children it has
// reaped (git runs are reaped by their runner before it returns).
inline double cpu_seconds_of(int who) {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  rusage usage{};
  getrusage(who, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double process_and_children_cpu_seconds() { return cpu_seconds_of(RUSAGE_SELF) + cpu_seconds_of(RUSAGE_CHILDREN); }

inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `ours` and `reference` in turns, one pair per iteration (the order swapped
// each time, so that neither always runs on a cache the other warmed). The
// counters are medians: wall milliseconds and CPU milliseconds (this process
// and its git children) of each, their ratios, ours without the children
// and the reference without them (what this process spends starting,
// reading and answering), and the load
// average at the end. The iteration time is ours.
template <class Ours, class Reference>
void interleaved(benchmark::State& state, Ours&& ours, Reference&& reference) {
  std::vector<double> ours_wall, ours_cpu, ours_own_cpu, reference_wall, reference_cpu, reference_own_cpu;
  const auto measure = [](auto& body, std::vector<double>& wall, std::vector<double>& cpu, std::vector<double>& own) {
    const double own_before = cpu_seconds_of(RUSAGE_SELF);
    const double cpu_before = own_before + cpu_seconds_of(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    wall.push_back(seconds * 1e3);
    const double own_after = cpu_seconds_of(RUSAGE_SELF);
    cpu.push_back((own_after + cpu_seconds_of(RUSAGE_CHILDREN) - cpu_before) * 1e3);
    own.push_back((own_after - own_before) * 1e3);
    return seconds;
  };
  bool ours_first = true;
  for (auto _ : state) {
    double seconds = 0;
    if (ours_first) {
      seconds = measure(ours, ours_wall, ours_cpu, ours_own_cpu);
      measure(reference, reference_wall, reference_cpu, reference_own_cpu);
    } else {
      measure(reference, reference_wall, reference_cpu, reference_own_cpu);
      seconds = measure(ours, ours_wall, ours_cpu, ours_own_cpu);
    }
    ours_first = !ours_first;
    state.SetIterationTime(seconds);
  }
  const double wall = median_of(ours_wall), wall_ref = median_of(reference_wall);
  const double cpu = median_of(ours_cpu), cpu_ref = median_of(reference_cpu);
  state.counters["oursMs"] = wall;
  state.counters["refMs"] = wall_ref;
  state.counters["ratio"] = wall_ref > 0 ? wall / wall_ref : 0;
  state.counters["oursCpuMs"] = cpu;
  state.counters["refCpuMs"] = cpu_ref;
  state.counters["cpuRatio"] = cpu_ref > 0 ? cpu / cpu_ref : 0;
  state.counters["oursOwnCpuMs"] = median_of(ours_own_cpu);
  state.counters["refOwnCpuMs"] = median_of(reference_own_cpu);
  double load[3] = {};
  if (getloadavg(load, 3) > 0) state.counters["load"] = load[0];
}

// Runs `body` once per iteration, timing it; returns the last result.
template <class F>
auto timed(benchmark::State& state, F&& body) {
  decltype(body()) last{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    last = body();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return last;
}

// The git commands behind the dispatcher, with their data under `data_dir`,
// and the test sshd's session when scripts/test-services runs.
struct GitBenchApp {
  FakeHost host;
  std::unique_ptr<App> app;
  std::optional<test::SshTestServer> server;
  std::filesystem::path control_dir;

  explicit GitBenchApp(const std::filesystem::path& data_dir) {
    // As the application's own main does, so that both hold memory alike.
    configure_allocator();
    CommandTable table;
    register_git_commands(table);
    app = std::make_unique<App>(host, std::move(table));
    app->state = std::make_shared<AppState>(load_application_state(data_dir));
    if (std::getenv("QV_TEST_SSH_PORT")) {
      server = test::ssh_test_server();
      add_bench_session(*app->state->get<SshSessionRegistry>(), *server);
      control_dir = data_dir / "ssh-control";
      std::filesystem::create_directories(control_dir);
    }
  }

  void trust(const Place& place) {
    WorkspaceTrustStore& store = *app->state->get<WorkspaceTrustStore>();
    record_workspace_trust_decision(store, resolve_place_identity(store, place),
                                    WorkspaceTrustDecision::Trusted);
  }

  void open_local(const std::filesystem::path& dir) {
    authorize_local_root(*app->state->get<LocalRegistry>()->roots, dir.string());
    trust(Place::local(dir.string()));
  }

  // Hands a repository made here to the sshd's user and trusts it there.
  void hand_over(const std::filesystem::path& dir) {
    ProcessSpec chown{"chown", {"-R", server->user + ":", dir.string()}};
    if (!run_and_capture(chown, std::chrono::minutes(5))) throw std::runtime_error("chown falhou");
    trust(Place::ssh_session(kGitBenchSessionId, dir.string()));
  }

  std::pair<bool, Json> try_call(const std::string& command, Json args) {
    std::promise<std::pair<bool, Json>> answer;
    dispatch_invoke(*app, Invocation{command, std::move(args), "main"},
                    [&answer](bool ok, Json value) { answer.set_value({ok, std::move(value)}); });
    return answer.get_future().get();
  }

  Json call(const std::string& command, Json args) {
    auto [ok, value] = try_call(command, std::move(args));
    if (!ok) throw std::runtime_error(command + " falhou: " + value.dump());
    return value;
  }

  // `ssh host <line>` through a master connection kept open between calls.
  ProcessSpec ssh_line(const std::string& line) const {
    ProcessSpec spec = ssh_command(*server, {line});
    spec.args.insert(spec.args.begin(), {"-o", "ControlMaster=auto", "-o",
                                         "ControlPath=" + (control_dir / "%C").string(), "-o", "ControlPersist=120"});
    return spec;
  }
};

}  // namespace qv::bench

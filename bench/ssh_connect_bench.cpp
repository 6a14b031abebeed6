// A full `connect` to the loopback sshd of scripts/test-services, with the
// time of each phase, beside OpenSSH's own client logging in with the same
// key and running `true`. Needs the QV_TEST_SSH_* variables of the services.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "credentials/credential_store.h"
#include "profiles/profile_store.h"
#include "runtime/process.h"
#include "ssh/known_hosts.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"

namespace {

struct Server {
  std::string host, user, keys, fingerprint;
  std::uint16_t port = 0;
};

std::optional<Server> server() {
  const char* port = std::getenv("QV_TEST_SSH_PORT");
  if (!port) return std::nullopt;
  return Server{std::getenv("QV_TEST_SSH_HOST"), std::getenv("QV_TEST_SSH_USER"), std::getenv("QV_TEST_SSH_KEYS_DIR"),
                std::getenv("QV_TEST_SSH_HOST_FINGERPRINT"), static_cast<std::uint16_t>(std::atoi(port))};
}

std::filesystem::path temp_folder() {
  char pattern[] = "/tmp/qv-ssh-bench-XXXXXX";
  return ::mkdtemp(pattern);
}

void BM_ConnectPhases(benchmark::State& state) {
  const auto target = server();
  if (!target) {
    state.SkipWithError("QV_TEST_SSH_PORT not set: start scripts/test-services");
    return;
  }
  const std::filesystem::path dir = temp_folder();
  auto profiles = qv::load_profiles(dir, std::make_shared<qv::InMemoryCredentialStore>());
  qv::ProfileInput input;
  input.name = "bench";
  input.host = target->host;
  input.port = target->port;
  input.username = target->user;
  input.auth_method = qv::AuthMethod::PrivateKey;
  input.private_key_path = target->keys + "/openssh_ed25519";
  const qv::Profile profile = profiles->new_profile_record(input, false);

  auto registry =
      qv::create_ssh_session_registry(qv::load_known_hosts_store(dir), std::make_shared<qv::PerformanceRecorder>());
  qv::save_known_host(*registry->known_hosts, target->host, target->port,
                      qv::KnownHostEntry{"ssh-ed25519", target->fingerprint});
  qv::SshConnectContext context;
  context.owner_window = "main";
  context.registry = registry;
  context.profiles = profiles;

  std::map<std::string, double> totals;
  for (auto _ : state) {
    const qv::SshConnectResult result = qv::connect_ssh_profile(context, profile.id);
    const qv::SshConnectTimings& t = result.performance;
    totals["dns_ms"] += t.dns_ms;
    totals["tcp_ms"] += t.tcp_ms;
    totals["handshake_ms"] += t.handshake_ms;
    totals["auth_ms"] += t.authentication_ms;
    totals["sftp_ms"] += t.sftp_setup_ms;
    totals["path_ms"] += t.initial_path_ms;
    totals["total_ms"] += t.total_ms;
    state.PauseTiming();
    qv::close_ssh_session(*registry, {}, result.session_id);
    state.ResumeTiming();
  }
  for (const auto& [name, total] : totals) {
    state.counters[name] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ConnectPhases)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_OpenSshTrue(benchmark::State& state) {
  const auto target = server();
  if (!target) {
    state.SkipWithError("QV_TEST_SSH_PORT not set: start scripts/test-services");
    return;
  }
  const std::filesystem::path dir = temp_folder();
  // The same trust as the connect above: the host key is known already.
  std::string public_key;
  std::ifstream(std::string(std::getenv("QV_TEST_SERVICES_DIR")) + "/sshd/host_a.pub") >> public_key >> public_key;
  std::ofstream(dir / "known_hosts") << "[" << target->host << "]:" << target->port << " ssh-ed25519 " << public_key
                                     << "\n";
  qv::ProcessSpec spec;
  spec.program = "ssh";
  spec.args = {"-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(), "-o",
               "StrictHostKeyChecking=yes", "-F", "/dev/null", "-i", target->keys + "/openssh_ed25519", "-p",
               std::to_string(target->port), target->user + "@" + target->host, "true"};
  for (auto _ : state) {
    auto output = qv::run_and_capture(spec, std::chrono::seconds(30));
    if (!output || output->exit_code != 0) {
      state.SkipWithError(("ssh failed: " + (output ? output->stderr_bytes : std::string("spawn"))).c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenSshTrue)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

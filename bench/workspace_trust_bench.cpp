// Trust checks against a full store: 200 stored decisions (local folders and
// SSH folders of several endpoints, at several depths), one lease for a folder
// deep under a trusted decision. Every feature that runs code makes this check
// before each action, so it must stay far below a microsecond-scale budget.
// Beside it, the whole check a language server's change makes: the folder's
// path resolved on disk, then the lease acquired and checked.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "json/decode.h"
#include "json/write.h"
#include "place/handle.h"
#include "place/place.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace {

using namespace qv;

WorkspaceIdentity local_identity(const std::string& path) {
  WorkspaceIdentity identity;
  identity.kind = WorkspaceKind::Local;
  identity.workspace_id = workspace_identity_hash({"local", path});
  identity.canonical_path = path;
  identity.canonical_key = path;
  identity.display_name = path;
  return identity;
}

SshSessionFacts endpoint(int n) {
  return SshSessionFacts{"p" + std::to_string(n), "deploy", "srv" + std::to_string(n), 22, "ssh-ed25519",
                         "SHA256:" + std::to_string(n)};
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/qv-trust-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    // A real folder, five levels deep, trusted by a decision for its root.
    project = dir / "projects" / "group" / "repo" / "src" / "module";
    std::filesystem::create_directories(project);
    WorkspaceTrustData data;
    data.entries.push_back(make_trust_record(resolve_local_workspace_identity((dir / "projects").string()),
                                             WorkspaceTrustDecision::Trusted, "2026-01-01T00:00:00.000Z"));
    for (int i = 0; i < 200; ++i) {
      const std::string stamp = "2026-01-01T00:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ".000Z";
      const WorkspaceIdentity identity =
          i % 2 == 0 ? local_identity("/home/dev/projects/group" + std::to_string(i % 7) + "/repo" + std::to_string(i))
                     : ssh_workspace_identity(endpoint(i % 5), "/srv/apps/app" + std::to_string(i) + "/current");
      data.entries.push_back(make_trust_record(identity, i % 3 == 0 ? WorkspaceTrustDecision::Restricted
                                                                    : WorkspaceTrustDecision::Trusted,
                                               stamp));
    }
    std::ofstream(dir / "workspace_trust.json") << json::write_pretty(json::encode(data));
    store = load_workspace_trust_store(dir);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::filesystem::path project;
  std::shared_ptr<WorkspaceTrustStore> store;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void run_checks(benchmark::State& state, const WorkspaceIdentity& workspace) {
  WorkspaceTrustStore& store = *fixture().store;
  const WorkspaceTrustLease lease = acquire_workspace_lease(store, workspace);
  for (auto _ : state) check_workspace_trust(store, lease);
  state.SetItemsProcessed(state.iterations());
}

void BM_TrustCheckLocal(benchmark::State& state) {
  run_checks(state, local_identity("/home/dev/projects/group2/repo2/src/module/deep"));
}

void BM_TrustCheckSsh(benchmark::State& state) {
  run_checks(state, ssh_workspace_identity(endpoint(1), "/srv/apps/app1/current/releases/42"));
}

// The folder's path resolved on disk, alone.
void BM_ResolveLocalFolder(benchmark::State& state) {
  const std::string path = fixture().project.string();
  for (auto _ : state) benchmark::DoNotOptimize(resolve_local_workspace_identity(path));
  state.SetItemsProcessed(state.iterations());
}

// What each document change of a language server pays.
void BM_RequirePlaceTrustLocal(benchmark::State& state) {
  const Place place = Place::local(fixture().project.string());
  for (auto _ : state) benchmark::DoNotOptimize(require_place_trust(*fixture().store, place));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ResolveLocalFolder)->Iterations(100'000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RequirePlaceTrustLocal)->Iterations(100'000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TrustCheckLocal)->Iterations(1'000'000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TrustCheckSsh)->Iterations(1'000'000)->Unit(benchmark::kNanosecond);

}  // namespace

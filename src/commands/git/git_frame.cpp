#include "commands/git/git_frame.h"

#include <exception>
#include <mutex>

#include "codex/codex_manager.h"
#include "codex/turn_guard.h"
#include "commands/workspace_trust/trust_state.h"
#include "errors/error_mapping.h"
#include "git/detection.h"
#include "git/revalidation.h"
#include "json/json.h"
#include "local/local_registry.h"
#include "performance/performance.h"
#include "place/handle.h"
#include "shell/app.h"
#include "ssh/session_registry.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

// An SSH target may only use a session of the window that made the call.
Place bind_to_window(const Place& target, const std::string& window_label) {
  const Place::Ssh* ssh = target.as_ssh();
  if (!ssh || ssh->via != Place::Via::Profile) return target;
  return Place::ssh_profile(WindowProfileKey{window_label, ssh->connection}, ssh->path);
}

// The session the trust resolution found for an SSH target serves every line
// of the command.
struct ResolvedGitTarget {
  WorkspaceTrustLease lease;
  GitContext git;
};

ResolvedGitTarget resolve_git_target(AppState& state, WorkspaceTrustStore& store, const Place& bound) {
  std::optional<std::string> session;
  WorkspaceTrustLease lease = require_place_trust(store, bound, &session);
  if (!state.get<LocalRegistry>() || !state.get<SshSessionRegistry>() || !state.get<GitRootCache>())
    throw internal_error("estado Git não inicializado");
  GitContext git{state.get<LocalRegistry>()->roots,
                 state.get<SshSessionRegistry>(),
                 state.get<GitRootCache>(),
                 lease.token,
                 state.get<GitSnapshotGenerations>(),
                 state.get<PerformanceRecorder>(),
                 std::move(session)};
  return ResolvedGitTarget{std::move(lease), std::move(git)};
}

// The body, then the second look at the lease, whose refusal replaces
// whatever the body gave: a git process stopped by the revocation surfaces
// here as workspace_untrusted rather than as its own cancellation.
Json run_watched(WorkspaceTrustStore& store, const WorkspaceTrustLease& lease, const std::function<Json()>& body) {
  Json result;
  std::exception_ptr failure;
  try {
    result = body();
  } catch (...) {
    failure = std::current_exception();
  }
  check_workspace_trust(store, lease);
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace

Json run_git_read(CommandContext& context, const Place& target, const GitBody& body) {
  AppState& state = context.state();
  const Place bound = bind_to_window(target, context.window_label());
  WorkspaceTrustStore& store = require_trust_store(state);
  ResolvedGitTarget resolved = resolve_git_target(state, store, bound);
  const WorkspaceTrustLease& lease = resolved.lease;
  const GitCall call{std::move(resolved.git), bound, lease.identity.canonical_path, nullptr};
  return run_watched(store, lease, [&] { return body(call); });
}

Json run_confirmed_git_change(CommandContext& context, const Place& target,
                              const std::optional<GitMutationExpectation>& expected, const GitBody& body) {
  if (!expected) {
    throw validation_error("Atualize o Git antes de executar esta operação; o snapshot esperado é obrigatório.");
  }
  return run_git_change(context, target, &*expected, body);
}

Json run_git_change(CommandContext& context, const Place& target, const GitMutationExpectation* expected,
                    const GitBody& body) {
  AppState& state = context.state();
  const Place bound = bind_to_window(target, context.window_label());
  WorkspaceTrustStore& store = require_trust_store(state);
  ResolvedGitTarget resolved = resolve_git_target(state, store, bound);
  const WorkspaceTrustLease& lease = resolved.lease;
  const std::string& folder = lease.identity.canonical_path;
  GitCall call{std::move(resolved.git), bound.with_folder(folder), folder, nullptr};
  if (!state.get<GitMutationLock>()) throw internal_error("lock de mutações Git não inicializado");

  // Waited for without limit and without watching the lease: a revocation
  // meanwhile shows in the race below or in the second look.
  std::unique_lock changes(*state.get<GitMutationLock>());
  ensure_no_active_codex_turn(state.get<CodexManager>().get(), lease.workspace_id);
  return run_watched(store, lease, [&] {
    if (!expected) {
      call.target = open_git_repository(call.git, folder, call.target);
      return body(call);
    }
    // The repository is found once here; the re-check and the body work in it.
    std::shared_ptr<const GitExecutor> repository = open_change_repository(call.git, folder, call.target);
    if (!repository) throw git_no_repository_error();
    if (!call.target.is_local()) call.target = call.target.with_folder(repository->root());
    revalidate_git_expectation(*repository, *expected);
    call.repository = std::move(repository);
    return body(call);
  });
}

}  // namespace qv

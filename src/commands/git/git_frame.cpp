#include "commands/git/git_frame.h"

#include <exception>
#include <mutex>

#include "codex/turn_guard.h"
#include "errors/error_mapping.h"
#include "git/revalidation.h"
#include "json/json.h"
#include "local/local_registry.h"
#include "place/handle.h"
#include "shell/app.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

// An SSH target may only use a session of the window that made the call: the
// runner and the trust resolution both read "window, NUL, profile".
Place bind_to_window(const Place& target, const std::string& window_label) {
  const auto* ssh = std::get_if<Place::Ssh>(&target.value);
  if (!ssh) return target;
  std::string key = window_label;
  key.push_back('\0');
  key.append(ssh->connection);
  return Place::ssh_profile(std::move(key), ssh->path);
}

GitContext git_context(AppState& state, const WorkspaceTrustLease& lease) {
  if (!state.local || !state.ssh_sessions || !state.git_roots) throw internal_error("estado Git não inicializado");
  return GitContext{state.local->roots, state.ssh_sessions, state.git_roots, lease.token, state.git_generations,
                    state.performance};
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
  const WorkspaceTrustLease lease = require_place_trust(store, bound);
  const GitCall call{git_context(state, lease), bound, lease.identity.canonical_path};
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
  const WorkspaceTrustLease lease = require_place_trust(store, bound);
  const std::string& folder = lease.identity.canonical_path;
  GitCall call{git_context(state, lease), bound.with_folder(folder), folder};
  if (!state.git_mutation_lock) throw internal_error("lock de mutações Git não inicializado");

  // Waited for without limit and without watching the lease: a revocation
  // meanwhile shows in the race below or in the second look.
  std::unique_lock changes(*state.git_mutation_lock);
  ensure_no_active_codex_turn(state.codex.get(), lease.workspace_id);
  return run_watched(store, lease, [&] {
    call.target = open_git_repository(call.git, folder, call.target);
    if (expected) open_confirmed_git_repository(call.git, call.target, *expected);
    return body(call);
  });
}

}  // namespace qv

#include "commands/remote_search/remote_search_commands.h"

#include <memory>

#include "commands/workspace_search/workspace_search_commands.h"
#include "commands/workspace_trust/trust_state.h"
#include "errors/error_mapping.h"
#include "place/handle.h"
#include "remote_search/remote_engine.h"
#include "remote_search/remote_search.h"
#include "runtime/task_pool.h"
#include "shell/app.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "workspace_search/matcher.h"
#include "workspace_search/registry.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

std::shared_ptr<SshSessionRegistry> session_registry(CommandContext& context) {
  auto sessions = context.state().get<SshSessionRegistry>();
  if (!sessions) throw internal_error("registro de sessões SSH ausente");
  return sessions;
}

// Whatever trust refuses, the search still runs: without a lease it only
// reads over SFTP and runs nothing on the server.
std::optional<WorkspaceTrustLease> try_acquire_lease(CommandContext& context, const WorkspaceIdentity& identity) {
  const auto& store = context.state().get<WorkspaceTrustStore>();
  if (!store) return std::nullopt;
  try {
    return acquire_workspace_lease(*store, identity);
  } catch (const AppError&) {
    return std::nullopt;
  } catch (const LockPoisoned&) {
    return std::nullopt;
  }
}

}  // namespace

void register_remote_search_commands(CommandTable& table) {
  table.add("workspace_search_remote_start", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              RemoteSearchJob job;
              job.request_id = args.get<std::string>("requestId");
              job.generation = args.get<std::uint64_t>("generation");
              job.identity.context_id = args.get<std::string>("contextId");
              job.identity.query_id = args.get<std::string>("queryId");
              job.session_id = args.get<std::string>("sessionId");
              job.identity.workspace_root = args.get<std::string>("root");
              job.query = args.get<std::string>("query");
              job.options = args.get<WorkspaceSearchOptions>("options");
              job.buffers = args.get<std::vector<SearchBufferSnapshot>>("buffers");

              validate_search_query(job.query, job.options);
              job.sessions = session_registry(context);
              require_window_session(*job.sessions, job.session_id, context.window_label());
              const WorkspaceIdentity identity =
                  resolve_place_identity(require_trust_store(context.state()),
                                             Place::ssh_session(job.session_id, job.identity.workspace_root));
              job.lease = try_acquire_lease(context, identity);

              const std::optional<std::string> profile_id = get_session_profile_id(*job.sessions, job.session_id);
              if (!profile_id) throw new_app_error(AppErrorKind::NotFound, "\"sessao SSH\" não foi encontrado.");
              job.scope = WindowProfileKey{context.window_label(), *profile_id};
              job.search_root = identity.canonical_path;

              job.searches = context.state().get<WorkspaceSearchRegistry>();
              job.engines = context.state().get<RemoteEngineCache>();
              job.registration = job.searches->add(job.request_id);

              // Revoking trust (or tearing the workspace down) stops a search that runs
              // commands under it; the hook goes away with the job.
              std::shared_ptr<CancelRegistration> trust_watch;
              if (job.lease) {
                trust_watch = std::make_shared<CancelRegistration>(
                    job.lease->token.on_cancel([search = job.registration.token] { search.cancel(); }));
              }

              App& app = context.app();
              const std::string window = context.window_label();
              job.emit = [&app, window](const WorkspaceSearchEvent& event) {
                emit_workspace_search_event(app, window, event);
              };
              auto shared_job = std::make_shared<RemoteSearchJob>(std::move(job));
              task_pool().spawn([shared_job, trust_watch]() mutable {
                run_remote_workspace_search(std::move(*shared_job));
                trust_watch.reset();
              });
              return Json(nullptr);
            });
}

}  // namespace qv

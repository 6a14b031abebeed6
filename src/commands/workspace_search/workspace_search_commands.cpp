#include "commands/workspace_search/workspace_search_commands.h"

#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "logging/log.h"
#include "runtime/main_thread.h"
#include "runtime/memory.h"
#include "runtime/task_pool.h"
#include "shell/app.h"
#include "state/app_state.h"
#include "workspace_search/engine.h"
#include "workspace_search/file_list.h"
#include "workspace_search/matcher.h"
#include "workspace_search/registry.h"
#include "workspace_search/replace.h"

namespace qv {
namespace {

std::shared_ptr<AuthorizedLocalRoots> local_roots(CommandContext& context) {
  const auto& local = context.state().get<LocalRegistry>();
  if (!local) throw internal_error("registro de workspaces locais ausente");
  return local->roots;
}

// The body of a blocking job: an AppError passes unchanged, any other
// failure becomes the internal error with `what` as its logged detail.
template <class F>
auto run_blocking(std::string_view what, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& failure) {
    throw internal_error(fmt::format("{}: {}", what, failure.what()));
  }
}

void run_local_search_task(App& app, const std::string& window_label, const LocalSearchJob& job) {
  try {
    run_local_workspace_search(job);
  } catch (const AppError& error) {
    emit_search_error_event(app, window_label, job.identity, job.request_id, job.generation, error);
  } catch (const std::exception& failure) {
    emit_search_error_event(app, window_label, job.identity, job.request_id, job.generation,
                            internal_error(fmt::format("falha na pesquisa local: {}", failure.what())));
  }
}

void release_search_memory_when_idle(std::shared_ptr<WorkspaceSearchRegistry> searches) {
  const std::uint64_t ticket = searches->heaps().end();
  main_thread().post_delayed(kSearchMemoryRelease.get(), [searches = std::move(searches), ticket]() mutable {
    // Not on the main thread: the release walks every heap.
    task_pool().spawn([searches = std::move(searches), ticket] { searches->heaps().release_if_idle(ticket); });
  });
}

}  // namespace

void emit_workspace_search_event(App& app, std::string_view window_label, const WorkspaceSearchEvent& event) {
  try {
    if (!app.emit_to(window_label, kWorkspaceSearchEvent, event_to_json(event))) {
      log::debug(log::kWorkspaceSearchCommands, "listener de pesquisa indisponivel", {{"window", window_label}});
    }
  } catch (const std::exception& failure) {
    log::debug(log::kWorkspaceSearchCommands, "listener de pesquisa indisponivel", {{"window", window_label}, {"error", failure.what()}});
  }
}

void emit_search_error_event(App& app, std::string_view window_label, const WorkspaceSearchIdentity& identity,
                             std::string_view request_id, std::uint64_t generation, const AppError& error) {
  emit_workspace_search_event(app, window_label, search_error_event(identity, request_id, generation, error));
}

void register_workspace_search_commands(CommandTable& table) {
  table.add("workspace_search_local_start", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              auto job = std::make_shared<LocalSearchJob>();
              job->request_id = args.get<std::string>("requestId");
              job->generation = args.get<std::uint64_t>("generation");
              job->identity.context_id = args.get<std::string>("contextId");
              job->identity.query_id = args.get<std::string>("queryId");
              job->identity.workspace_root = args.get<std::string>("root");
              job->query = args.get<std::string>("query");
              job->options = args.get<WorkspaceSearchOptions>("options");
              job->buffers = args.get<std::vector<SearchBufferSnapshot>>("buffers");

              validate_search_query(job->query, job->options);
              const auto roots = local_roots(context);
              job->root =
                  resolve_authorized_local_path(*roots, job->identity.workspace_root, job->identity.workspace_root);
              std::shared_ptr<WorkspaceSearchRegistry> searches = context.state().get<WorkspaceSearchRegistry>();
              const SearchRegistration registration = searches->add(job->request_id);
              job->token = registration.token;

              App& app = context.app();
              const std::string window = context.window_label();
              job->emit = [&app, window](const WorkspaceSearchEvent& event) {
                emit_workspace_search_event(app, window, event);
              };
              job->heaps = &searches->heaps();
              searches->heaps().begin();
              task_pool().spawn([&app, window, job, searches, registration] {
                run_local_search_task(app, window, *job);
                searches->remove(job->request_id, registration);
                release_search_memory_when_idle(searches);
              });
              return Json(nullptr);
            });

  table.add("workspace_search_cancel", CommandMode::Sync,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              return Json(context.state().get<WorkspaceSearchRegistry>()->cancel(args.get<std::string>("requestId")));
            });

  table.add(
      "workspace_files_local", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
        const auto root = args.get<std::string>("root");
        const auto options = args.get<WorkspaceSearchOptions>("options");
        const auto roots = local_roots(context);
        const std::filesystem::path canonical = resolve_authorized_local_path(*roots, root, root);
        const auto files =
            run_blocking("falha ao indexar workspace", [&] { return list_local_workspace_files(canonical, options); });
        return json::encode(files);
      });

  table.add("workspace_replace_local", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto root = args.get<std::string>("root");
              const auto files = args.get<std::vector<WorkspaceReplaceFile>>("files");
              const auto replacement = args.get<std::string>("replacement");
              const auto roots = local_roots(context);
              (void)resolve_authorized_local_path(*roots, root, root);
              KeyedLocks& saves = *context.state().get<LocalRegistry>()->saves;
              const WorkspaceReplaceResult result = run_blocking(
                  "falha ao substituir", [&] { return replace_local_files(*roots, saves, root, files, replacement); });
              return json::encode(result);
            });
}

}  // namespace qv

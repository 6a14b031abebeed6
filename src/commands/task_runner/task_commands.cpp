#include "commands/task_runner/task_commands.h"

#include "errors/error_mapping.h"
#include "json/json.h"
#include "place/wire.h"
#include "shell/app.h"
#include "state/app_state.h"
#include "task_runner/task_runs.h"
#include "text/unicode.h"

namespace qv {
namespace {

TaskRunRegistry& task_runs(AppState& state) {
  if (!state.get<TaskRunRegistry>()) throw internal_error("registro de tasks não inicializado");
  return *state.get<TaskRunRegistry>();
}

// Every window hears of the runs.
TaskRunBroadcast broadcast_of(App& app) { return {app.broadcast_sink(), app.encoded_broadcast_sink()}; }

}  // namespace

void register_task_runner_commands(CommandTable& table) {
  table.add_window_release(WindowReleaseStage::BeforeSessions, [](App& app, const std::string& window) {
    if (app.state && app.state->get<TaskRunRegistry>())
      release_window_task_runs(*app.state->get<TaskRunRegistry>(), window);
  });

  table.add("task_catalog", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    return to_json(task_catalog(task_runs(ctx.state()), descriptor));
  });

  table.add("task_start", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    auto task_id = args.get<std::string>("taskId");
    return start_task_run(task_runs(ctx.state()), broadcast_of(ctx.app()), descriptor, task_id, ctx.window_label());
  });

  table.add("task_snapshot", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    return task_runs_snapshot(task_runs(ctx.state()), descriptor);
  });

  table.add("task_stop", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto run_id = args.get<std::string>("runId");
    return stop_task_run(task_runs(ctx.state()), run_id, ctx.window_label());
  });

  table.add("task_clear_finished", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto workspace_id = args.get<std::string>("workspaceId");
    return clear_finished_task_runs(task_runs(ctx.state()), workspace_id);
  });
}

}  // namespace qv

#include "commands/test_runner/test_commands.h"

#include "errors/error_mapping.h"
#include "json/json.h"
#include "place/wire.h"
#include "shell/app.h"
#include "state/app_state.h"
#include "test_runner/test_operations.h"

namespace qv {
namespace {

TestOperationRegistry& test_operations(AppState& state) {
  if (!state.get<TestOperationRegistry>()) throw internal_error("registro de testes não inicializado");
  return *state.get<TestOperationRegistry>();
}

}  // namespace

void register_test_runner_commands(CommandTable& table) {
  table.add_window_release(WindowReleaseStage::BeforeSessions, [](App& app, const std::string& window) {
    if (app.state && app.state->get<TestOperationRegistry>())
      release_window_test_operations(*app.state->get<TestOperationRegistry>(), window);
  });

  table.add("test_catalog", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    return to_json(test_catalog(test_operations(ctx.state()), descriptor));
  });

  table.add("test_discover", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    auto adapter_id = args.get<std::string>("adapterId");
    return start_test_discovery(test_operations(ctx.state()), ctx.app().broadcast_sink(), descriptor, adapter_id,
                                ctx.window_label());
  });

  table.add("test_run", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    auto adapter_id = args.get<std::string>("adapterId");
    auto item_id = args.get<std::optional<std::string>>("itemId");
    return start_test_run(test_operations(ctx.state()), ctx.app().broadcast_sink(), descriptor, adapter_id, item_id,
                          ctx.window_label());
  });

  table.add("test_snapshot", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    return to_json(test_snapshot(test_operations(ctx.state()), descriptor));
  });

  table.add("test_stop", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto operation_id = args.get<std::string>("operationId");
    return stop_test_operation_process(test_operations(ctx.state()), operation_id, ctx.window_label());
  });

  table.add("test_clear_finished", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    return to_json(clear_finished_test_operations(test_operations(ctx.state()), descriptor));
  });
}

}  // namespace qv

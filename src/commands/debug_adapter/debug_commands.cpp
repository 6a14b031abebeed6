#include "commands/debug_adapter/debug_commands.h"

#include "debug_adapter/launch.h"
#include "debug_adapter/manager.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "place/wire.h"
#include "shell/app.h"
#include "state/app_state.h"
#include "text/unicode.h"

template <>
struct qv::json::Codec<qv::DebugAction> : qv::json::Enum<qv::DebugAction> {
  static constexpr std::string_view name = "DebugAction";
  static constexpr std::array variants{std::pair{qv::DebugAction::Continue, std::string_view("continue")},
                                       std::pair{qv::DebugAction::Pause, std::string_view("pause")},
                                       std::pair{qv::DebugAction::Next, std::string_view("next")},
                                       std::pair{qv::DebugAction::StepIn, std::string_view("step_in")},
                                       std::pair{qv::DebugAction::StepOut, std::string_view("step_out")},
                                       std::pair{qv::DebugAction::Disconnect, std::string_view("disconnect")}};
};

namespace qv {
namespace {

DebugManager& debug_sessions(AppState& state) {
  if (!state.get<DebugManager>()) throw internal_error("sessões de debug não inicializadas");
  return *state.get<DebugManager>();
}

Json queue(CommandContext& ctx, const std::string& session_id, DebugSessionCommand command) {
  queue_debug_command(debug_sessions(ctx.state()), session_id, ctx.window_label(), std::move(command));
  return nullptr;
}

}  // namespace

void release_window_debug_sessions(App& app, const std::string& window_label) {
  if (!app.state || !app.state->get<DebugManager>()) return;
  release_window_debug_sessions(*app.state->get<DebugManager>(), window_label);
}

void register_debug_adapter_commands(CommandTable& table) {
  table.add_window_release(WindowReleaseStage::BeforeSessions,
                           [](App& app, const std::string& window) { release_window_debug_sessions(app, window); });

  table.add("debug_catalog", CommandMode::Sync,
            [](CommandContext&, const json::CommandArgs&) -> Json { return debug_catalog_json(); });

  table.add("debug_snapshot", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    return to_json(debug_workspace_snapshot(debug_sessions(ctx.state()), descriptor));
  });

  table.add("debug_configurations", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    return to_json(load_debug_configurations(debug_sessions(ctx.state()), descriptor));
  });

  table.add("debug_start", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    auto configuration_id = args.get<std::string>("configurationId");
    return to_json(start_debug_session(debug_sessions(ctx.state()), ctx.app().broadcast_sink(), descriptor,
                                       configuration_id, ctx.window_label()));
  });

  table.add("debug_stop", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto session_id = args.get<std::string>("sessionId");
    return stop_debug_session(debug_sessions(ctx.state()), std::string(text::trim_white_space(session_id)),
                              ctx.window_label());
  });

  table.add("debug_action", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto session_id = args.get<std::string>("sessionId");
    auto action = args.get<DebugAction>("action");
    DebugSessionCommand command;
    command.kind = DebugSessionCommand::Kind::Action;
    command.action = action;
    return queue(ctx, session_id, std::move(command));
  });

  table.add("debug_select_frame", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto session_id = args.get<std::string>("sessionId");
    auto frame_id = args.get<std::int64_t>("frameId");
    DebugSessionCommand command;
    command.kind = DebugSessionCommand::Kind::SelectFrame;
    command.value = frame_id;
    return queue(ctx, session_id, std::move(command));
  });

  table.add("debug_load_variables", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto session_id = args.get<std::string>("sessionId");
    auto reference = args.get<std::int64_t>("variablesReference");
    DebugSessionCommand command;
    command.kind = DebugSessionCommand::Kind::LoadVariables;
    command.value = reference;
    return queue(ctx, session_id, std::move(command));
  });

  table.add("debug_toggle_breakpoint", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
              auto path = args.get<std::string>("path");
              auto line = args.get<std::uint32_t>("line");
              auto enabled = args.get<bool>("enabled");
              return to_json(toggle_debug_breakpoint(debug_sessions(ctx.state()), ctx.app().broadcast_sink(), descriptor,
                                                     path, line, enabled));
            });
}

}  // namespace qv

#include "commands/codex/codex_commands.h"

#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/runtime_update/runtime_update.h"
#include "commands/codex/action_commands.h"
#include "commands/codex/conversation_commands.h"
#include "commands/codex/library_commands.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {

CodexManager& codex_manager_of(App& app) {
  if (!app.state || !app.state->get<CodexManager>()) throw internal_error("gerenciador do Codex não inicializado");
  CodexManager& manager = *app.state->get<CodexManager>();
  manager.bind_events({app.event_sink(), app.broadcast_sink()});
  return manager;
}

void register_codex_commands(CommandTable& table) {
  register_codex_library_commands(table);
  register_codex_conversation_commands(table);
  register_codex_action_commands(table);

  table.add_window_release(WindowReleaseStage::AgentState, [](App& app, const std::string& window) {
    if (!app.state || !app.state->get<CodexManager>()) return;
    release_codex_window(codex_manager_of(app), window);
  });

  table.add("codex_interrupt", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto thread_id = args.get<std::string>("threadId");
    auto turn_id = args.get<std::string>("turnId");
    codex_interrupt(codex_manager_of(ctx.app()), ctx.window_label(), thread_id, turn_id);
    return nullptr;
  });

  table.add("codex_runtime_update_status", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto check = args.get<bool>("check");
              return codex_runtime_status_json(check_codex_runtime_status(codex_manager_of(ctx.app()), check));
            });

  table.add("codex_runtime_restore", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs&) -> Json {
    return codex_runtime_status_json(restore_codex_runtime(codex_manager_of(ctx.app())));
  });

  table.add("codex_runtime_install_update", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto version = args.get<std::string>("version");
              return codex_runtime_status_json(install_codex_runtime_update(codex_manager_of(ctx.app()), version));
            });

  table.add("codex_respond_approval", CommandMode::Sync,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto approval_id = args.get<std::string>("approvalId");
              auto approved = args.get<bool>("approved");
              respond_codex_approval(codex_manager_of(ctx.app()), ctx.window_label(), approval_id, approved);
              return nullptr;
            });
}

}  // namespace qv

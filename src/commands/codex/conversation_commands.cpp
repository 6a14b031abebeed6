#include "commands/codex/conversation_commands.h"

#include "browser/engine.h"
#include "browser/sessions.h"
#include "codex/attachments.h"
#include "codex/codex_manager.h"
#include "codex/conversations.h"
#include "codex/turn_rules.h"
#include "commands/codex/codex_commands.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "sftp/save.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {
namespace {

std::shared_ptr<CodexManager> shared_manager(CommandContext& ctx) {
  (void)codex_manager_of(ctx.app());
  return ctx.app().state->get<CodexManager>();
}

// The context keys after the ones before them in each command's table.
void read_context_tail(const json::CommandArgs& args, CodexConversationContext& context, bool with_location) {
  context.selected_profile_id = args.get<std::optional<std::string>>("selectedProfileId");
  if (with_location) context.remote_location = args.get<std::optional<std::string>>("remoteLocation");
  context.remote_workspace_root = args.get<std::optional<std::string>>("remoteWorkspaceRoot");
  context.application_context = args.get<std::optional<std::string>>("applicationContext");
}

// Whether the browser session exists, is the window's and is offered; the
// capture itself is dropped.
CodexBrowserCheck browser_check_of(CommandContext& ctx) {
  App& app = ctx.app();
  return [&app](const std::string& session_id, const std::string& window) {
    const std::shared_ptr<browser::BrowserEngine> engine =
        app.state ? app.state->get<browser::BrowserEngine>() : nullptr;
    if (!engine) throw not_found_error("sessão do navegador");
    (void)engine->run_operation([session_id, window](browser::BrowserSessionTable& table) {
      return table.build_browser_diagnostics(session_id, window);
    });
  };
}

}  // namespace

void register_codex_conversation_commands(CommandTable& table) {
  table.add("codex_start_thread", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    CodexConversationContext context;
    context.workspace = args.get<std::string>("workspace");
    read_context_tail(args, context, true);
    const auto project_id = args.get<std::optional<std::string>>("projectId");
    const auto preferences = args.get<CodexPreferences>("preferences");
    CodexManager& manager = codex_manager_of(ctx.app());
    return codex_start_thread_result_json(
        start_codex_thread(manager, ctx.window_label(), context, project_id, preferences));
  });

  table.add("codex_resume_thread", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    const auto thread_id = args.get<std::string>("threadId");
    CodexConversationContext context;
    read_context_tail(args, context, true);
    context.workspace = args.get<std::string>("workspace");
    const auto preferences = args.get<CodexPreferences>("preferences");
    CodexManager& manager = codex_manager_of(ctx.app());
    return codex_resume_thread_result_json(
        resume_codex_thread(manager, ctx.window_label(), thread_id, context, preferences));
  });

  table.add("codex_send_message", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    CodexSendMessage send;
    send.thread_id = args.get<std::string>("threadId");
    send.message = args.get<std::string>("message");
    send.attachment_paths = args.get<std::vector<std::string>>("attachmentPaths");
    read_context_tail(args, send.context, true);
    send.context.workspace = args.get<std::string>("workspace");
    send.preferences = args.get<CodexPreferences>("preferences");
    send.browser_session_id = args.get<std::optional<std::string>>("browserSessionId");
    send.browser_control_enabled = args.get<bool>("browserControlEnabled");
    send.user_intent_id = args.get<std::string>("userIntentId");
    send.origin = args.get<std::string>("origin");
    const std::string turn_id =
        send_codex_message(shared_manager(ctx), ctx.window_label(), send, browser_check_of(ctx));
    return codex_turn_id_json(turn_id);
  });

  table.add(
      "codex_revert_turn_changes", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
        const auto thread_id = args.get<std::string>("threadId");
        const auto turn_id = args.get<std::string>("turnId");
        CodexConversationContext context;
        context.workspace = args.get<std::string>("workspace");
        read_context_tail(args, context, false);
        CodexManager& manager = codex_manager_of(ctx.app());
        AppState& state = ctx.state();
        if (!state.get<RemoteSaveLocks>()) throw internal_error("fila de gravações remotas não inicializada");
        const CodexRevertResult result = revert_codex_turn_changes(manager, *state.get<RemoteSaveLocks>(),
                                                                   ctx.window_label(), thread_id, turn_id, context);
        return codex_revert_result_json(result);
      });

  table.add("codex_set_browser_control", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              const auto thread_id = args.get<std::string>("threadId");
              const auto session_id = args.get<std::optional<std::string>>("browserSessionId");
              const auto enabled = args.get<bool>("enabled");
              if (enabled) {
                if (!session_id || session_id->empty()) throw validation_error("Selecione uma sessão do navegador.");
                // Only a live session of this very window may be granted.
                browser_check_of(ctx)(*session_id, ctx.window_label());
              }
              set_codex_browser_binding(codex_manager_of(ctx.app()), thread_id, ctx.window_label(),
                                        enabled ? session_id : std::nullopt, enabled);
              return nullptr;
            });

  table.add("codex_image_metadata", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) -> Json {
    const auto path = args.get<std::string>("path");
    return codex_attachment_info_json(prepare_codex_attachment(path));
  });

  table.add("codex_stage_image", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) -> Json {
    const auto name = args.get<std::string>("name");
    const auto mime = args.get<std::string>("mime");
    const auto bytes = args.get<std::vector<std::uint8_t>>("bytes");
    return stage_codex_image(name, mime, bytes);
  });

  table.add("codex_read_staged_text", CommandMode::Sync, [](CommandContext&, const json::CommandArgs& args) -> Json {
    const auto path = args.get<std::string>("path");
    return read_codex_staged_text(path);
  });
}

}  // namespace qv

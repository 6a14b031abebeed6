#include "commands/codex/action_commands.h"

#include "codex/codex_manager.h"
#include "codex/conversation_actions.h"
#include "codex/turn_rules.h"
#include "commands/codex/codex_commands.h"
#include "json/json.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {

void register_codex_action_commands(CommandTable& table) {
  table.add("codex_archive_thread", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    const auto thread_id = args.get<std::string>("threadId");
    const auto archived = args.get<bool>("archived");
    archive_codex_thread(codex_manager_of(ctx.app()), thread_id, archived);
    return nullptr;
  });

  table.add("codex_move_thread_project", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              const auto thread_id = args.get<std::string>("threadId");
              const auto project_id = args.get<std::optional<std::string>>("projectId");
              move_codex_thread_project(codex_manager_of(ctx.app()), thread_id, project_id);
              return nullptr;
            });

  table.add("codex_delete_thread", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    const auto thread_id = args.get<std::string>("threadId");
    delete_codex_thread(codex_manager_of(ctx.app()), ctx.window_label(), thread_id);
    return nullptr;
  });

  table.add("codex_create_checkpoint", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              const auto thread_id = args.get<std::string>("threadId");
              return codex_checkpoint_result_json(
                  create_codex_checkpoint(codex_manager_of(ctx.app()), ctx.window_label(), thread_id));
            });

  table.add("codex_review_uncommitted", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              const auto thread_id = args.get<std::string>("threadId");
              const auto user_intent_id = args.get<std::string>("userIntentId");
              (void)codex_manager_of(ctx.app());
              const std::string turn_id = review_codex_uncommitted(ctx.app().state->get<CodexManager>(),
                                                                   ctx.window_label(), thread_id, user_intent_id);
              return codex_turn_id_json(turn_id);
            });

  table.add("codex_extensions", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    CodexExtensionsRequest request;
    request.workspace = args.get<std::string>("workspace");
    request.thread_id = args.get<std::optional<std::string>>("threadId");
    request.selected_profile_id = args.get<std::optional<std::string>>("selectedProfileId");
    request.remote_workspace_root = args.get<std::optional<std::string>>("remoteWorkspaceRoot");
    return write_codex_extensions(codex_extensions(codex_manager_of(ctx.app()), ctx.window_label(), request));
  });
}

}  // namespace qv

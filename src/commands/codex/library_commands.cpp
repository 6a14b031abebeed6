#include "commands/codex/library_commands.h"

#include "codex/account.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/history_store.h"
#include "commands/codex/codex_commands.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "shell/app.h"

namespace qv {
namespace {

// The account key of whoever is signed in, after the runtime was selected.
std::string signed_in_account(CodexManager& manager) {
  const auto connection = select_codex_runtime(manager);
  return ensure_codex_account(*connection);
}

CodexProjectFields project_fields(const json::CommandArgs& args) {
  CodexProjectFields fields;
  fields.name = args.get<std::string>("name");
  fields.description = args.get<std::optional<std::string>>("description");
  fields.instructions = args.get<std::string>("instructions");
  fields.workspace_bindings = args.get<std::vector<std::string>>("workspaceBindings");
  return fields;
}

CodexHistoryFilter history_filter(const json::CommandArgs& args) {
  const auto value = args.get<std::optional<Json>>("filter");
  if (!value) return {};
  try {
    return decode_codex_history_filter(*value);
  } catch (const json::Error& error) {
    args.reject_invalid("filter", error.reason());
  }
}

}  // namespace

void register_codex_library_commands(CommandTable& table) {
  table.add("codex_status", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs&) -> Json {
    return run_codex_status(codex_manager_of(ctx.app()));
  });
  table.add("codex_login", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs&) -> Json {
    return run_codex_login(codex_manager_of(ctx.app()));
  });
  table.add("codex_logout", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs&) -> Json {
    return run_codex_logout(codex_manager_of(ctx.app()));
  });
  table.add("codex_models", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs&) -> Json {
    return run_codex_models(codex_manager_of(ctx.app()));
  });
  table.add("codex_usage", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs&) -> Json {
    return run_codex_usage(codex_manager_of(ctx.app()));
  });

  table.add("codex_history", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    const auto cursor = args.get<std::optional<std::string>>("cursor");
    const auto limit = args.get<std::optional<std::uint64_t>>("limit");
    const CodexHistoryFilter filter = history_filter(args);
    CodexManager& manager = codex_manager_of(ctx.app());
    const std::string account = signed_in_account(manager);
    // An absent limit is the default page size, as 0 is.
    return codex_history_page_json(codex_history_of(manager).history_page(account, cursor, limit.value_or(0), filter));
  });

  table.add("codex_projects", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs&) -> Json {
    CodexManager& manager = codex_manager_of(ctx.app());
    const std::string account = signed_in_account(manager);
    Json out = Json::array();
    for (const CodexProject& project : codex_history_of(manager).list_projects(account)) {
      out.push_back(codex_project_json(project));
    }
    return out;
  });

  table.add("codex_create_project", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    const CodexProjectFields fields = project_fields(args);
    CodexManager& manager = codex_manager_of(ctx.app());
    const std::string account = signed_in_account(manager);
    return codex_project_json(codex_history_of(manager).create_project(account, fields));
  });

  table.add("codex_update_project", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    const auto project_id = args.get<std::string>("projectId");
    const CodexProjectFields fields = project_fields(args);
    const auto archived = args.get<bool>("archived");
    const auto sort_order = args.get<std::int64_t>("sortOrder");
    CodexManager& manager = codex_manager_of(ctx.app());
    const std::string account = signed_in_account(manager);
    return codex_project_json(
        codex_history_of(manager).update_project(account, project_id, fields, archived, sort_order));
  });

  table.add("codex_delete_project", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    const auto project_id = args.get<std::string>("projectId");
    CodexManager& manager = codex_manager_of(ctx.app());
    const std::string account = signed_in_account(manager);
    codex_history_of(manager).delete_project(account, project_id);
    return nullptr;
  });
}

}  // namespace qv

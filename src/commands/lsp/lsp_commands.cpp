#include "commands/lsp/lsp_commands.h"

#include "commands/workspace_trust/trust_state.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "lsp/catalog.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "shell/app.h"
#include "state/app_state.h"
#include "place/wire.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

LspManager& language_servers(AppState& state) {
  if (!state.get<LspManager>()) throw internal_error("servidores de linguagem não inicializados");
  return *state.get<LspManager>();
}

Json document_command(CommandContext& ctx, const json::CommandArgs& args, LspDocumentAction action) {
  auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
  auto path = args.get<std::string>("path");
  auto language_id = args.get<std::string>("languageId");
  // Taken from the arguments: a document of megabytes is copied only for a
  // second server.
  std::string content;
  if (action != LspDocumentAction::Close) content = args.take_text("content");
  AppState& state = ctx.state();
  lsp_document_command(language_servers(state), require_trust_store(state), descriptor, action, path, language_id,
                       std::move(content));
  return nullptr;
}

// The store itself, for work that opens a place with it.
const std::shared_ptr<WorkspaceTrustStore>& shared_trust_store(AppState& state) {
  require_trust_store(state);
  return state.get<WorkspaceTrustStore>();
}

}  // namespace

void release_window_language_servers(App& app, const std::string& window_label) {
  if (!app.state || !app.state->get<LspManager>()) return;
  release_window_language_servers(*app.state->get<LspManager>(), window_label);
}

void register_lsp_commands(CommandTable& table) {
  table.add_window_release(WindowReleaseStage::BeforeSessions,
                           [](App& app, const std::string& window) { release_window_language_servers(app, window); });

  table.add("lsp_catalog", CommandMode::Inline,
            [](CommandContext&, const json::CommandArgs&) -> Json { return lsp_catalog_json(); });

  table.add("lsp_snapshot", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    AppState& state = ctx.state();
    return to_json(lsp_workspace_snapshot(language_servers(state), require_trust_store(state), descriptor));
  });

  table.add("lsp_start", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    auto definition_id = args.get<std::string>("definitionId");
    AppState& state = ctx.state();
    return to_json(lsp_start(language_servers(state), shared_trust_store(state), ctx.app().encoded_broadcast_sink(),
                             descriptor, definition_id, ctx.window_label()));
  });

  table.add("lsp_stop", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto server_id = args.get<std::string>("serverId");
    return stop_lsp_server(language_servers(ctx.state()), server_id, ctx.window_label());
  });

  table.add("lsp_document_open", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) {
    return document_command(ctx, args, LspDocumentAction::Open);
  });
  table.add("lsp_document_change", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) {
    return document_command(ctx, args, LspDocumentAction::Change);
  });
  table.add("lsp_document_close", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) {
    return document_command(ctx, args, LspDocumentAction::Close);
  });

  table.add("lsp_probe", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    auto definition_id = args.get<std::string>("definitionId");
    AppState& state = ctx.state();
    return to_json(probe_lsp_server(language_servers(state), shared_trust_store(state), descriptor, definition_id));
  });

  table.add("diagnostics_php_lint", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
    auto path = args.get<std::string>("path");
    auto content = args.get<std::string>("content");
    AppState& state = ctx.state();
    return to_json(lint_php_document(language_servers(state), shared_trust_store(state), descriptor, path, content));
  });
}

}  // namespace qv

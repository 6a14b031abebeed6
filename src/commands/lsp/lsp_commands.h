#pragma once

#include <memory>
#include <string>

#include "shell/command_table.h"
#include "workspace_trust/revocation.h"

namespace qv {

class LanguageServerRevocation;

class App;

// lsp_catalog, lsp_snapshot, lsp_start, lsp_stop, the three document
// commands, lsp_probe and diagnostics_php_lint.
void register_lsp_commands(CommandTable& table);

// The window-close release: servers that no other window holds stop.
void release_window_language_servers(App& app, const std::string& window_label);

// On revocation, after its task runs, a workspace's language servers stop.
RevocationStage language_server_revocation_stage(std::weak_ptr<LanguageServerRevocation> owner);

}  // namespace qv

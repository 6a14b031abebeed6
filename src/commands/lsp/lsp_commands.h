#pragma once

#include <string>

#include "shell/command_table.h"

namespace qv {

class App;

// lsp_catalog, lsp_snapshot, lsp_start, lsp_stop, the three document
// commands, lsp_probe and diagnostics_php_lint.
void register_lsp_commands(CommandTable& table);

// The window-close release: servers that no other window holds stop.
void release_window_language_servers(App& app, const std::string& window_label);

}  // namespace qv

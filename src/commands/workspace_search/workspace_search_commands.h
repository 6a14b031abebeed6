#pragma once

#include <cstdint>
#include <string_view>

#include "shell/command_table.h"
#include "errors/app_error.h"
#include "runtime/waits.h"
#include "workspace_search/events.h"

namespace qv {

class App;

// Searches in a row (one per keystroke) reuse the memory the last one freed;
// once they pause this long, it goes back to the system.
inline constexpr NamedWait kSearchMemoryRelease{"workspace_search.memory_release", std::chrono::seconds(1)};

// workspace_search_local_start, workspace_search_cancel, workspace_files_local
// and workspace_replace_local.
void register_workspace_search_commands(CommandTable& table);

// Sends one search event to the window with that label only; a failed
// delivery is logged at debug level and otherwise ignored.
void emit_workspace_search_event(App& app, std::string_view window_label, const WorkspaceSearchEvent& event);

void emit_search_error_event(App& app, std::string_view window_label, const WorkspaceSearchIdentity& identity,
                             std::string_view request_id, std::uint64_t generation, const AppError& error);

}  // namespace qv

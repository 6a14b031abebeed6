// Opening further windows: workspace windows for a local path, a profile or a
// folder on a server reached through the caller's SSH session, and the window
// a second start of the program asks for. Also the small synchronous commands
// of the shell around windows: the tray, the terminal command, the desktop
// entry and the start-up path.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/command_table.h"
#include "shell/app.h"

namespace qv {

void register_window_commands(CommandTable& table);

// "{name} — Quorvalent": a file's window is named after its folder; a path
// with no ordinary last name gives the whole path.
std::string path_window_title(const OpenPath& path);
// The title of a new window's record; throws get_profile's error for a
// profile that does not exist.
std::string workspace_window_title(App& app, const WindowContext& context);
// 32 pixels right of and below `source`, each sum stopping at INT32_MAX.
std::pair<int, int> placement_offset(std::pair<int, int> source);

// Builds the window of a record already in the registry (on the main
// thread); when it cannot be built the record is removed and the internal
// error (or the profile's error) thrown.
void create_workspace_window(App& app, const WindowContext& context);
WindowContext create_local_path_window(App& app, OpenPath path);
// A window for a folder on the server of `profile_id`; the path is kept as
// given.
WindowContext create_remote_workspace_window(App& app, std::string profile_id, std::string remote_path);
// Absolute, without a NUL byte and at most 4096 bytes long.
bool is_valid_remote_workspace_path(std::string_view path);

// The first argument after the program path that does not begin with "-"
// and names an existing file or folder.
std::optional<OpenPath> find_cli_open_path(const std::vector<std::string>& args);
// The single-instance callback (main thread): opens a workspace window for
// the path a second start named; nothing when it named none.
void open_cli_requested_window(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace qv

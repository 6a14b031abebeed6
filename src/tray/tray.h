// The notification-area icon of the whole application and the list of
// windows hidden to it. The icon stays invisible until a window is hidden and
// shows while anything is hidden; a left click or "Restaurar Quorvalent"
// brings the hidden windows back, "Fechar Quorvalent..." brings them back and
// asks one of them to close.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_host.h"
#include "shell/window_registry.h"

namespace qv {

inline constexpr std::string_view kTrayIconId = "quorvalent-background";
inline constexpr std::string_view kTrayTooltip = "Quorvalent — clique para restaurar";
inline constexpr std::string_view kTrayRestoreItemId = "quorvalent-tray-restore";
inline constexpr std::string_view kTrayCloseItemId = "quorvalent-tray-close";

// Operations on the hidden list; each holds the tray lock for its body only.
bool has_hidden_windows(WindowRegistry& registry);
// Moves the label to the end (the most recently hidden).
void remember_hidden_window(WindowRegistry& registry, std::string_view label);
std::vector<std::string> take_hidden_windows(WindowRegistry& registry);

// Builds the icon, hidden. Throws the internal AppError when the host cannot.
// The registry must outlive the host's tray.
void create_tray(ShellHost& host, WindowRegistry& registry);
// Shows the icon while something is hidden; a missing icon is ignored.
void refresh_tray_icon(ShellHost& host, WindowRegistry& registry);
void restore_hidden_windows(ShellHost& host, WindowRegistry& registry, const std::vector<std::string>& labels);
void request_close_from_tray(ShellHost& host, WindowRegistry& registry);
void handle_tray_menu_event(ShellHost& host, WindowRegistry& registry, std::string_view item_id);
void handle_tray_icon_event(ShellHost& host, WindowRegistry& registry, const TrayIconEvent& event);

// The command: shows the icon, then hides the calling window and remembers
// it. Throws the internal AppError on any host failure.
void hide_window_to_tray(ShellHost& host, WindowRegistry& registry, std::string_view label);

}  // namespace qv

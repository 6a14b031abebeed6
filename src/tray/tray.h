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
#include "runtime/sync.h"

namespace qv {

inline constexpr std::string_view kTrayIconId = "quorvalent-background";
inline constexpr std::string_view kTrayTooltip = "Quorvalent — clique para restaurar";
inline constexpr std::string_view kTrayRestoreItemId = "quorvalent-tray-restore";
inline constexpr std::string_view kTrayCloseItemId = "quorvalent-tray-close";

// The labels of the windows hidden to the tray, oldest first, each at most
// once. Each operation holds the tray lock for its body only.
class HiddenWindows {
 public:
  HiddenWindows() : labels_("lock da bandeja envenenado") {}

  bool any();
  // Moves the label to the end (the most recently hidden).
  void remember(std::string_view label);
  void forget(std::string_view label);
  std::vector<std::string> take();
  std::vector<std::string> labels();

 private:
  Guarded<std::vector<std::string>> labels_;
};

// Builds the icon, hidden. Throws the internal AppError when the host cannot.
// The list must outlive the host's tray.
void create_tray(ShellHost& host, HiddenWindows& hidden);
// Shows the icon while something is hidden; a missing icon is ignored.
void refresh_tray_icon(ShellHost& host, HiddenWindows& hidden);
void restore_hidden_windows(ShellHost& host, HiddenWindows& hidden, const std::vector<std::string>& labels);
void request_close_from_tray(ShellHost& host, HiddenWindows& hidden);
void handle_tray_menu_event(ShellHost& host, HiddenWindows& hidden, std::string_view item_id);
void handle_tray_icon_event(ShellHost& host, HiddenWindows& hidden, const TrayIconEvent& event);

// The command: shows the icon, then hides the calling window and remembers
// it. Throws the internal AppError on any host failure.
void hide_window_to_tray(ShellHost& host, HiddenWindows& hidden, std::string_view label);

}  // namespace qv

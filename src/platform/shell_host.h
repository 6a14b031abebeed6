// The desktop shell as the back end sees it: windows by label, events to one
// window or to all, the clipboard. The real host drives Chromium windows; the
// fake host keeps everything in memory for tests and the headless tool.
//
// Window operations run on the main thread. Emitting works from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_fwd.h"

namespace qv {

// The host name under which the shell serves the application's own pages.
inline constexpr std::string_view kAppPseudoHost = "quorvalent.localhost";
// The primary application window's label.
inline constexpr std::string_view kMainWindowLabel = "main";

// A window event as the host reports it to the application.
struct WindowEvent {
  enum class Kind { Resized, CloseRequested, Destroyed, Other };
  Kind kind = Kind::Other;
  // Resized: the new inner size in physical pixels.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // CloseRequested: keeps the window open.
  std::function<void()> prevent_close;
};

using WindowEventHandler = std::function<void(const std::string& label, const WindowEvent& event)>;

// A new application window as the shell builds it.
struct WindowSpec {
  std::string label;
  std::string title;
  // The application page it shows.
  std::string url = "index.html";
  // Logical pixels.
  double width = 1280;
  double height = 800;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = true;
  bool devtools = false;
};

// The notification-area icon: one per application, found by its identifier.
struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  // A check item's state; nothing for a plain item.
  std::optional<bool> checked;
  // A submenu's items.
  std::vector<TrayMenuItem> children;
};
struct TraySpec {
  std::string id;
  std::string tooltip;
  // A PNG file shown as the icon; nothing for the application's picture.
  std::optional<std::string> icon_path;
  std::string title;
  std::vector<TrayMenuItem> menu;
  // Whether a left click opens the menu (the menu opens on a right click).
  bool menu_on_left_click = false;
};
// A click on the icon: which button, and whether it was released.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool released = true;
};
using TrayMenuHandler = std::function<void(const std::string& item_id)>;
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // Where the host reports window events (main thread).
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;

  // Sends an event to the webview of one window; false when it cannot be
  // delivered (no such window). Callers drop that failure.
  virtual bool emit_to(std::string_view window_label, std::string_view event, const Json& payload) = 0;
  // Sends an event to every webview.
  virtual bool emit_all(std::string_view event, const Json& payload) = 0;
  // The same with the payload already written as compact JSON text (what
  // write_compact gives): events sent once per output line skip building and
  // copying a value.
  virtual bool emit_all_encoded(std::string_view event, std::string_view payload_json) = 0;
  // Returns once the events sent so far have left the process, where the
  // host gathers them before they go (the headless tool's output); for a
  // caller that must know an event is out before it forgets what it told.
  // Hosts that send each at once have nothing to wait for.
  virtual void flush_events() {}

  virtual bool window_exists(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Each returns false when the window is gone or the operation failed.
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual std::optional<double> scale_factor(std::string_view label) const = 0;
  // Switches off the browser's own accelerator keys (reload, find, ...) in a
  // window's webview; false when there is no such window.
  virtual bool disable_browser_accelerator_keys(std::string_view label) = 0;

  // Puts text on the system clipboard; on failure returns a text describing
  // what failed (for the log only).
  virtual std::optional<std::string> write_clipboard_text(std::string_view text) = 0;

  // Builds a window showing the application's page; the failure's text when
  // it cannot be built.
  virtual std::optional<std::string> create_window(const WindowSpec& spec) = 0;
  // The top-left corner of the window's frame, in physical pixels.
  virtual std::optional<std::pair<int, int>> window_outer_position(std::string_view label) = 0;
  virtual bool set_window_position(std::string_view label, int x, int y) = 0;
  // The same request as a click on the window's close button.
  virtual bool request_close_window(std::string_view label) = 0;

  // The tray icon, built hidden; the failure's text when it cannot be built.
  virtual std::optional<std::string> create_tray(const TraySpec& spec, TrayMenuHandler on_menu,
                                                 TrayIconHandler on_icon) = 0;
  virtual bool tray_exists(std::string_view id) const = 0;
  virtual bool set_tray_visible(std::string_view id, bool visible) = 0;
};

}  // namespace qv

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
#include <vector>

#include "json/json_fwd.h"

namespace qv {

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
};

}  // namespace qv

// An in-process host: windows are labels in a table, events go to a sink,
// the clipboard is a string. Used by tests and by the headless tool.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/shell_host.h"

namespace qv {

class FakeHost : public ShellHost {
 public:
  struct Event {
    std::string window;  // "*" for an event sent to every window
    std::string name;
    Json payload;
  };
  struct WindowState {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool accelerator_keys = true;
    double scale_factor = 1.0;
  };
  using EventSink = std::function<void(const Event&)>;

  // With keep_events false, events only go to the sink (the headless tool
  // runs for long and needs no history).
  explicit FakeHost(EventSink sink = {}, bool keep_events = true);

  // Main thread: creates a window; closing asks to close and, unless the
  // handler prevents it, destroys the window.
  void open_window(const std::string& label);
  void close_window(const std::string& label);
  void resize_window(const std::string& label, std::uint32_t width, std::uint32_t height);
  void minimize_window(const std::string& label);

  std::vector<Event> events() const;
  std::optional<WindowState> window_state(const std::string& label) const;
  std::optional<std::string> clipboard() const;
  // Makes the next clipboard writes fail with this text (none: succeed).
  void set_clipboard_failure(std::optional<std::string> failure);

  void set_window_event_handler(WindowEventHandler handler) override;
  bool emit_to(std::string_view window_label, std::string_view event, const Json& payload) override;
  bool emit_all(std::string_view event, const Json& payload) override;
  bool window_exists(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  std::optional<double> scale_factor(std::string_view label) const override;
  bool disable_browser_accelerator_keys(std::string_view label) override;
  std::optional<std::string> write_clipboard_text(std::string_view text) override;

 private:
  void record(Event event);
  template <class F>
  bool with_window(std::string_view label, F&& change);

  mutable std::mutex mutex_;
  EventSink sink_;
  bool keep_events_;
  WindowEventHandler handler_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::vector<Event> events_;
  std::optional<std::string> clipboard_;
  std::optional<std::string> clipboard_failure_;
};

}  // namespace qv

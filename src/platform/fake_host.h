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
    // A payload sent as compact JSON text, to a host made with
    // `encoded_to_sink`: the text as sent, `payload` left null.
    std::string payload_json;
  };
  struct WindowState {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool accelerator_keys = true;
    double scale_factor = 1.0;
    int x = 0;
    int y = 0;
    bool show_fails = false;
  };
  using EventSink = std::function<void(const Event&)>;
  // An event's parts where its sender holds them, valid for the call only.
  struct EventView {
    std::string_view window;
    std::string_view name;
    // Null when the payload came as text.
    const Json* payload = nullptr;
    std::string_view payload_json;
  };
  using LentEventSink = std::function<void(const EventView&)>;

  // With keep_events false, events only go to the sink (the headless tool
  // runs for long and needs no history), called outside the host's lock: it
  // orders its own output. With encoded_to_sink, a payload sent as JSON text
  // reaches the sink as that text instead of being read into a value (the
  // headless tool writes it out as it is).
  explicit FakeHost(EventSink sink = {}, bool keep_events = true, bool encoded_to_sink = false);
  // No history, and payloads sent as text stay text: the sink is lent each
  // event as its sender holds it, nothing copied (a snapshot of megabytes
  // passes as it is).
  explicit FakeHost(LentEventSink sink);
  // What flush_events() waits on: the sink's own output, where it gathers
  // the events before writing them.
  void set_event_flush(std::function<void()> flush) { flush_ = std::move(flush); }

  // Main thread: creates a window; closing asks to close and, unless the
  // handler prevents it, destroys the window.
  void open_window(const std::string& label);
  void close_window(const std::string& label);
  void resize_window(const std::string& label, std::uint32_t width, std::uint32_t height);
  void minimize_window(const std::string& label);

  // The fake's tray: the icon as built, its visibility, and its handlers so
  // a test can click it.
  struct TrayState {
    TraySpec spec;
    bool visible = false;
    TrayMenuHandler on_menu;
    TrayIconHandler on_icon;
  };
  std::optional<TrayState> tray() const;
  // Makes the next window builds fail with this text (none: succeed).
  void set_create_failure(std::optional<std::string> failure);
  // Makes showing the window fail (true) or succeed again.
  void set_show_failure(const std::string& label, bool fails);
  std::optional<WindowSpec> window_spec(const std::string& label) const;

  std::vector<Event> events() const;
  std::optional<WindowState> window_state(const std::string& label) const;
  std::optional<std::string> clipboard() const;
  // Makes the next clipboard writes fail with this text (none: succeed).
  void set_clipboard_failure(std::optional<std::string> failure);

  void set_window_event_handler(WindowEventHandler handler) override;
  bool emit_to(std::string_view window_label, std::string_view event, const Json& payload) override;
  bool emit_all(std::string_view event, const Json& payload) override;
  bool emit_all_encoded(std::string_view event, std::string_view payload_json) override;
  void flush_events() override {
    if (flush_) flush_();
  }
  bool window_exists(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  std::optional<double> scale_factor(std::string_view label) const override;
  bool disable_browser_accelerator_keys(std::string_view label) override;
  std::optional<std::string> write_clipboard_text(std::string_view text) override;
  std::optional<std::string> create_window(const WindowSpec& spec) override;
  std::optional<std::pair<int, int>> window_outer_position(std::string_view label) override;
  bool set_window_position(std::string_view label, int x, int y) override;
  bool request_close_window(std::string_view label) override;
  std::optional<std::string> create_tray(const TraySpec& spec, TrayMenuHandler on_menu,
                                         TrayIconHandler on_icon) override;
  bool tray_exists(std::string_view id) const override;
  bool set_tray_visible(std::string_view id, bool visible) override;

 private:
  void record(std::string_view window, std::string_view name, const Json* payload, std::string_view payload_json);
  template <class F>
  bool with_window(std::string_view label, F&& change);

  mutable std::mutex mutex_;
  EventSink sink_;
  LentEventSink lent_sink_;
  std::function<void()> flush_;
  bool keep_events_;
  bool encoded_to_sink_;
  WindowEventHandler handler_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::vector<Event> events_;
  std::optional<std::string> clipboard_;
  std::optional<std::string> clipboard_failure_;
  std::optional<std::string> create_failure_;
  std::map<std::string, WindowSpec, std::less<>> specs_;
  std::optional<TrayState> tray_;
};

}  // namespace qv

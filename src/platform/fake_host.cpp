#include "platform/fake_host.h"

namespace qv {

FakeHost::FakeHost(EventSink sink, bool keep_events, bool encoded_to_sink)
    : sink_(std::move(sink)), keep_events_(keep_events), encoded_to_sink_(encoded_to_sink) {}

FakeHost::FakeHost(LentEventSink sink) : lent_sink_(std::move(sink)), keep_events_(false), encoded_to_sink_(true) {}

void FakeHost::set_window_event_handler(WindowEventHandler handler) { handler_ = std::move(handler); }

void FakeHost::open_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.try_emplace(label);
}

void FakeHost::close_window(const std::string& label) {
  if (!window_exists(label)) return;
  bool prevented = false;
  if (handler_) {
    WindowEvent request{WindowEvent::Kind::CloseRequested};
    request.prevent_close = [&prevented] { prevented = true; };
    handler_(label, request);
  }
  if (prevented) return;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  if (handler_) handler_(label, WindowEvent{WindowEvent::Kind::Destroyed});
}

void FakeHost::resize_window(const std::string& label, std::uint32_t width, std::uint32_t height) {
  if (!window_exists(label) || !handler_) return;
  handler_(label, WindowEvent{WindowEvent::Kind::Resized, width, height});
}

void FakeHost::minimize_window(const std::string& label) {
  with_window(label, [](WindowState& state) {
    state.minimized = true;
    state.focused = false;
  });
}

void FakeHost::record(std::string_view window, std::string_view name, const Json* payload,
                      std::string_view payload_json) {
  // Without a history the sink is all there is, and it is set once: it runs
  // without our lock, so a sink that writes the event out (the headless
  // tool's) never holds every window query of other threads while it writes.
  if (lent_sink_) {
    lent_sink_(EventView{window, name, payload, payload_json});
    return;
  }
  Event event{std::string(window), std::string(name), payload ? *payload : Json(nullptr), std::string(payload_json)};
  if (!keep_events_) {
    if (sink_) sink_(event);
    return;
  }
  std::lock_guard lock(mutex_);
  if (sink_) sink_(event);
  events_.push_back(std::move(event));
}

template <class F>
bool FakeHost::with_window(std::string_view label, F&& change) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  change(it->second);
  return true;
}

bool FakeHost::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  const bool delivered = window_exists(window_label);
  record(window_label, event, &payload, {});
  return delivered;
}

bool FakeHost::emit_all(std::string_view event, const Json& payload) {
  record("*", event, &payload, {});
  return true;
}

bool FakeHost::emit_all_encoded(std::string_view event, std::string_view payload_json) {
  if (encoded_to_sink_) {
    record("*", event, nullptr, payload_json);
  } else {
    const Json payload = Json::parse(payload_json);
    record("*", event, &payload, {});
  }
  return true;
}

bool FakeHost::window_exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> FakeHost::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, state] : windows_) labels.push_back(label);
  return labels;
}

bool FakeHost::show_window(std::string_view label) {
  bool shown = false;
  const bool exists = with_window(label, [&shown](WindowState& state) {
    if (state.show_fails) return;
    state.visible = true;
    shown = true;
  });
  return exists && shown;
}

bool FakeHost::hide_window(std::string_view label) {
  return with_window(label, [](WindowState& state) {
    state.visible = false;
    state.focused = false;
  });
}

bool FakeHost::unminimize_window(std::string_view label) {
  return with_window(label, [](WindowState& state) { state.minimized = false; });
}

bool FakeHost::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  for (auto& [other, state] : windows_) state.focused = false;
  it->second.focused = true;
  return true;
}

std::optional<double> FakeHost::scale_factor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.scale_factor;
}

bool FakeHost::disable_browser_accelerator_keys(std::string_view label) {
  return with_window(label, [](WindowState& state) { state.accelerator_keys = false; });
}

std::optional<std::string> FakeHost::write_clipboard_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (clipboard_failure_) return clipboard_failure_;
  clipboard_ = std::string(text);
  return std::nullopt;
}

std::optional<std::string> FakeHost::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (create_failure_) return create_failure_;
    specs_.insert_or_assign(spec.label, spec);
  }
  open_window(spec.label);
  focus_window(spec.label);
  return std::nullopt;
}

std::optional<std::pair<int, int>> FakeHost::window_outer_position(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return std::pair{it->second.x, it->second.y};
}

bool FakeHost::set_window_position(std::string_view label, int x, int y) {
  return with_window(label, [x, y](WindowState& state) {
    state.x = x;
    state.y = y;
  });
}

bool FakeHost::request_close_window(std::string_view label) {
  if (!window_exists(label)) return false;
  close_window(std::string(label));
  return true;
}

std::optional<std::string> FakeHost::create_tray(const TraySpec& spec, TrayMenuHandler on_menu,
                                                 TrayIconHandler on_icon) {
  std::lock_guard lock(mutex_);
  tray_ = TrayState{spec, false, std::move(on_menu), std::move(on_icon)};
  return std::nullopt;
}

bool FakeHost::tray_exists(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return tray_ && tray_->spec.id == id;
}

bool FakeHost::set_tray_visible(std::string_view id, bool visible) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->spec.id != id) return false;
  tray_->visible = visible;
  return true;
}

std::optional<FakeHost::TrayState> FakeHost::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void FakeHost::set_create_failure(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  create_failure_ = std::move(failure);
}

void FakeHost::set_show_failure(const std::string& label, bool fails) {
  with_window(label, [fails](WindowState& state) { state.show_fails = fails; });
}

std::optional<WindowSpec> FakeHost::window_spec(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto it = specs_.find(label);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeHost::Event> FakeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<FakeHost::WindowState> FakeHost::window_state(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeHost::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void FakeHost::set_clipboard_failure(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  clipboard_failure_ = std::move(failure);
}

}  // namespace qv

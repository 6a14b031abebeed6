#include "shell/app.h"

#include <fmt/format.h>

#include "json/command_args.h"

namespace qv {
namespace {

[[noreturn]] void reject_unmanaged(std::string_view key, std::string_view command) {
  throw json::ShellRejection(fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command));
}

}  // namespace

// One send under way: holds the host for its length, or finds it gone.
class AppEvents::Send {
 public:
  explicit Send(AppEvents& events) : events_(events) {
    std::lock_guard lock(events_.mutex_);
    host_ = events_.host_;
    if (host_) ++events_.sending_;
  }
  ~Send() {
    if (!host_) return;
    std::lock_guard lock(events_.mutex_);
    if (--events_.sending_ == 0) events_.idle_.notify_all();
  }
  Send(const Send&) = delete;
  Send& operator=(const Send&) = delete;

  ShellHost* host() const { return host_; }

 private:
  AppEvents& events_;
  ShellHost* host_ = nullptr;
};

bool AppEvents::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  const Send send(*this);
  return send.host() && send.host()->emit_to(window_label, event, payload);
}

bool AppEvents::emit_all(std::string_view event, const Json& payload) {
  const Send send(*this);
  return send.host() && send.host()->emit_all(event, payload);
}

bool AppEvents::emit_all_encoded(std::string_view event, std::string_view payload_json) {
  const Send send(*this);
  return send.host() && send.host()->emit_all_encoded(event, payload_json);
}

void AppEvents::close() {
  std::unique_lock lock(mutex_);
  host_ = nullptr;
  idle_.wait(lock, [&] { return sending_ == 0; });
}

App::App(ShellHost& host, CommandTable commands)
    : host_(host), events_(std::make_shared<AppEvents>(host)), commands_(std::move(commands)) {}

App::~App() { events_->close(); }

void App::add_window_release(WindowReleaseStage stage, WindowReleaseStep step) {
  commands_.add_window_release(stage, std::move(step));
}

const std::vector<WindowReleaseStep>& App::window_release_steps(WindowReleaseStage stage) const {
  return commands_.window_release_steps(stage);
}

bool App::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  return events_->emit_to(window_label, event, payload);
}

bool App::emit_all(std::string_view event, const Json& payload) { return events_->emit_all(event, payload); }
bool App::emit_all_encoded(std::string_view event, std::string_view payload_json) {
  return events_->emit_all_encoded(event, payload_json);
}

WindowEventSink App::event_sink() {
  return [events = events_](std::string_view window_label, std::string_view event, const Json& payload) {
    events->emit_to(window_label, event, payload);
  };
}

BroadcastSink App::broadcast_sink() {
  return [events = events_](std::string_view event, const Json& payload) { events->emit_all(event, payload); };
}

EncodedBroadcastSink App::encoded_broadcast_sink() {
  return [events = events_](std::string_view event, std::string_view payload_json) {
    events->emit_all_encoded(event, payload_json);
  };
}

AppState& CommandContext::state() {
  if (!app_.state) reject_unmanaged("state", command_);
  return *app_.state;
}

WindowRegistry& CommandContext::registry() {
  if (!app_.windows) reject_unmanaged("registry", command_);
  return *app_.windows;
}

PendingOpenPath& CommandContext::pending_open_path() {
  if (!app_.pending_open_path) reject_unmanaged("state", command_);
  return *app_.pending_open_path;
}

}  // namespace qv

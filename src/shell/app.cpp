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

App::App(ShellHost& host, CommandTable commands) : host_(host), commands_(std::move(commands)) {}

void App::add_window_release(WindowReleaseStage stage, WindowReleaseStep step) {
  commands_.add_window_release(stage, std::move(step));
}

const std::vector<WindowReleaseStep>& App::window_release_steps(WindowReleaseStage stage) const {
  return commands_.window_release_steps(stage);
}

bool App::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  return host_.emit_to(window_label, event, payload);
}

bool App::emit_all(std::string_view event, const Json& payload) { return host_.emit_all(event, payload); }
bool App::emit_all_encoded(std::string_view event, std::string_view payload_json) {
  return host_.emit_all_encoded(event, payload_json);
}

WindowEventSink App::event_sink() {
  return [this](std::string_view window_label, std::string_view event, const Json& payload) {
    emit_to(window_label, event, payload);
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

// The application handle: the host, the command table and the managed states
// that commands take (AppState, WindowRegistry, PendingOpenPath). Created once
// at start-up and alive until the process ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_table.h"
#include "platform/shell_host.h"
#include "runtime/sync.h"
#include "runtime/window_events.h"
#include "shell/window_registry.h"
#include "state/app_state.h"

namespace qv {

namespace context { struct ApplicationContext; }

// The start-up path, handed out once to the first window that asks for it.
struct PendingOpenPath {
  explicit PendingOpenPath(std::optional<OpenPath> path)
      : path("lock de caminho pendente envenenado", std::move(path)) {}
  Guarded<std::optional<OpenPath>> path;
};

// The application's events as they leave for its host. Work that may
// outlive the application (an adapter's driver, a task's output, a terminal
// pump) keeps a handle on this rather than on the application: a send either
// reaches the host while the application lives or does nothing, and the
// application's end waits for the sends under way, so the host is never
// reached once it may be gone.
class AppEvents {
 public:
  explicit AppEvents(ShellHost& host) : host_(&host) {}
  AppEvents(const AppEvents&) = delete;
  AppEvents& operator=(const AppEvents&) = delete;

  // False when the host did not deliver the event, or the application is gone.
  bool emit_to(std::string_view window_label, std::string_view event, const Json& payload);
  bool emit_all(std::string_view event, const Json& payload);
  bool emit_all_encoded(std::string_view event, std::string_view payload_json);

  // From now on sends do nothing; returns once the sends under way are done.
  void close();

 private:
  class Send;
  std::mutex mutex_;
  std::condition_variable idle_;
  ShellHost* host_;
  std::size_t sending_ = 0;
};

class App {
 public:
  App(ShellHost& host, CommandTable commands);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ShellHost& host() { return host_; }
  const CommandTable& commands() const { return commands_; }

  // Managed states; null until the set-up hook registers them.
  std::shared_ptr<AppState> state;
  std::shared_ptr<WindowRegistry> windows;
  std::shared_ptr<PendingOpenPath> pending_open_path;
  std::filesystem::path data_dir;
  // The generated application context, built before set-up; read only.
  std::shared_ptr<const context::ApplicationContext> context;

  // Each owner of per-window resources registers how to release them; the
  // areas' own steps come with their command table.
  void add_window_release(WindowReleaseStage stage, WindowReleaseStep step);
  const std::vector<WindowReleaseStep>& window_release_steps(WindowReleaseStage stage) const;

  bool emit_to(std::string_view window_label, std::string_view event, const Json& payload);
  bool emit_all(std::string_view event, const Json& payload);
  bool emit_all_encoded(std::string_view event, std::string_view payload_json);
  // The same sends for work that may outlive the application.
  std::shared_ptr<AppEvents> events() const { return events_; }
  // emit_to, emit_all and emit_all_encoded as the areas below the shell take
  // them; safe to call after the application has gone, when they do nothing.
  WindowEventSink event_sink();
  BroadcastSink broadcast_sink();
  EncodedBroadcastSink encoded_broadcast_sink();

  // Work posted for later holds this weakly and does nothing once the
  // application it was posted for is gone.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }

 private:
  std::shared_ptr<const void> lifetime_ = std::make_shared<const char>(0);
  ShellHost& host_;
  std::shared_ptr<AppEvents> events_;
  CommandTable commands_;
};

// What a command body is given besides its JSON arguments: the application
// and the window whose webview made the call.
class CommandContext {
 public:
  CommandContext(App& app, std::string window_label, std::string_view command)
      : app_(app), window_label_(std::move(window_label)), command_(command) {}

  App& app() { return app_; }
  ShellHost& host() { return app_.host(); }
  const std::string& window_label() const { return window_label_; }
  std::string_view command() const { return command_; }

  // The managed states; each throws the shell's rejection when not registered.
  AppState& state();
  WindowRegistry& registry();
  PendingOpenPath& pending_open_path();

  // Keeps `held` until the call's answer has been handed to its caller
  // (written out or sent on), whatever the call ends with: for what the
  // answer only points at (json::lent_base64_bytes).
  void hold_until_answered(std::shared_ptr<const void> held) { held_.push_back(std::move(held)); }

 private:
  App& app_;
  std::string window_label_;
  std::string_view command_;
  std::vector<std::shared_ptr<const void>> held_;
};

}  // namespace qv

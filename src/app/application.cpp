#include "app/application.h"

#include <cstdio>

#include "commands/app/app_commands.h"
#include "commands/performance/performance_commands.h"
#include "errors/app_error.h"
#include "shell/window_events.h"

namespace qv {
namespace {

void install_window_release_steps(App& app) {}

}  // namespace

CommandTable application_commands() {
  CommandTable table;
  register_performance_commands(table);
  register_app_commands(table);
  return table;
}

std::unique_ptr<App> make_application(ShellHost& host) {
  auto app = std::make_unique<App>(host, application_commands());
  install_window_release_steps(*app);
  host.set_window_event_handler(
      [&app = *app](const std::string& label, const WindowEvent& event) { handle_window_event(app, label, event); });
  return app;
}

bool start_application(App& app, const SetupOptions& options) {
  try {
    setup_app(app, options);
    return true;
  } catch (const AppError& error) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", debug_string(error).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "erro ao iniciar o Quorvalent: %s\n", error.what());
  }
  return false;
}

}  // namespace qv

#include "shell/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "desktop/cli_launcher.h"
#include "desktop/desktop_entry.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/main_thread.h"
#include "runtime/waits.h"
#include "tray/tray.h"

namespace qv {

std::optional<OpenPath> find_startup_open_path(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.empty() && arg[0] == '-') continue;
    struct stat info;
    if (::stat(arg.c_str(), &info) != 0) continue;
    const bool is_directory = ::stat(arg.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    return OpenPath{arg, is_directory};
  }
  return std::nullopt;
}

bool has_reset_colors_flag(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == kResetColorsFlag) return true;
  }
  return false;
}

bool single_instance_enabled() { return std::getenv(kDisableSingleInstanceVariable) == nullptr; }

std::vector<std::string_view> startup_plugin_chain(bool single_instance) {
  std::vector<std::string_view> chain;
  if (single_instance) chain.push_back("single-instance");
  for (std::string_view name : {"navigation-guard", "process", "updater", "dialog", "clipboard-manager", "opener", "log"}) {
    chain.push_back(name);
  }
  return chain;
}

void setup_app(App& app, const SetupOptions& options) {
  std::optional<std::filesystem::path> data_dir = options.data_dir ? options.data_dir : platform::data_dir();
  if (!data_dir) throw std::runtime_error("unknown path");
  app.data_dir = *data_dir;

  app.state = std::make_shared<AppState>(load_app_state(
      *data_dir, app.commands().state_steps(), options.credentials ? options.credentials() : nullptr, &app.host()));
  for (const StartStep step : app.commands().start_steps()) step(app, options);

  auto registry = std::make_shared<WindowRegistry>();
  register_main_window(*registry, options.startup_path);
  app.windows = std::move(registry);

  create_tray(app.host(), app.windows->hidden);

  app.pending_open_path = std::make_shared<PendingOpenPath>(options.startup_path);

  try {
    complete_partial_desktop_entry();
  } catch (const AppError& error) {
    log::warn(log::kLib, "não foi possível migrar a integração do Explorer", {{"error", error.message}});
  }
  refresh_cli_launcher();

  main_thread().post_delayed(kAcceleratorKeysDelay.get(), [&app, alive = app.lifetime()] {
    if (alive.expired()) return;
    app.host().disable_browser_accelerator_keys(kMainWindowLabel);
  });
}

}  // namespace qv

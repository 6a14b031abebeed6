#include "shell/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "browser/engine.h"
#include "codex/codex_manager.h"
#include "codex/tools/dispatcher.h"
#include "color_profiles/store.h"
#include "desktop/cli_launcher.h"
#include "desktop/desktop_entry.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/main_thread.h"
#include "runtime/waits.h"
#include "shell/agent_tool_sources.h"
#include "tray/tray.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

void init_browser_profile_dir(App& app, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw app_error_from_io(ec);
  app.browser =
      std::make_shared<BrowserManager>(BrowserManager{dir, std::make_shared<browser::BrowserEngine>(dir, app.host())});
}

// The agent is offered the areas' tools and its calls go through the
// dispatcher; its browser tools drive this application's browser.
void install_agent_tools(App& app) {
  const std::shared_ptr<CodexManager> codex = app.state ? app.state->get<CodexManager>() : nullptr;
  if (!codex) return;
  const auto engine = std::weak_ptr<browser::BrowserEngine>(app.browser ? app.browser->engine : nullptr);
  codex->set_agent_tools(std::make_shared<const AgentTools>(gather_agent_tools(
      app.commands().agent_tool_sources(), {codex->handles(), [engine] { return engine.lock(); }})));
  install_codex_tool_dispatcher(codex);
}

}  // namespace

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

  app.state = std::make_shared<AppState>(
      load_app_state(*data_dir, app.commands().state_steps(), options.credentials ? options.credentials() : nullptr));
  if (app.state->get<WorkspaceTrustStore>()) {
    for (const RevocationStageSource& source : app.commands().revocation_stage_sources()) {
      source(*app.state, app.state->get<WorkspaceTrustStore>()->revocation_stages());
    }
  }
  if (options.reset_colors) {
    try {
      set_active_color_profile(*app.state->get<ColorProfileStore>(), kDefaultColorProfileId);
      log::info(log::kLib, "perfil de cores padrão restaurado via --reset-colors");
    } catch (const AppError& error) {
      log::warn(log::kLib, "não foi possível restaurar o perfil de cores padrão via --reset-colors",
                {{"error", error.message}});
    }
  }

  init_browser_profile_dir(app, *data_dir / "browser-profile");
  install_agent_tools(app);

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

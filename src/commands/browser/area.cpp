#include <cerrno>
#include <filesystem>
#include <memory>

#include "browser/agent_tools.h"
#include "browser/engine.h"
#include "commands/browser/browser_commands.h"
#include "devtools/chromium.h"
#include "devtools/connection.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "runtime/own_folder.h"
#include "shell/agent_tool_sources.h"
#include "shell/area.h"
#include "state/app_state.h"

namespace qv {
namespace {

constexpr std::string_view kBrowserWaits[] = {
    devtools::BrowserProcess::kCloseGrace.name,
    devtools::kCallTimeout.name,
    kBrowserTypingGuardLimit.name,
};

// The browser's profile folder under the data folder, made now, the user's
// own like the data folder (a link or another user's folder at its name ends
// the start); nothing of the browser runs until its first page. Its step
// comes after every other area's, so that the browser is the first handle to
// go: it closes before anything else of the application's state is released.
void build_browser(StateBuild& build) {
  if (!build.host) return;
  const std::filesystem::path dir = build.data_dir / "browser-profile";
  OwnFolder folder = prepare_own_folder(build.data_dir);
  if (folder) folder = prepare_own_folder_at(folder.fd.get(), "browser-profile", dir);
  if (!folder) {
    log::error(log::kLib, "pasta do perfil do navegador recusada", {{"error", folder.failure}});
    if (folder.error == EACCES || folder.error == ELOOP) throw permission_denied_error(dir.string());
    throw_io_errno(folder.error);
  }
  build.state.set<browser::BrowserEngine>(std::make_shared<browser::BrowserEngine>(dir, *build.host));
}

constexpr StateStep kBrowserStateSteps[] = {
    {1000, build_browser},
};

void add_browser_agent_tools(const AgentToolSources& sources, AgentToolList& list) {
  if (sources.browser) list.add(700, browser_agent_tools(sources.browser));
}

}  // namespace

const AreaDescriptor& browser_area() {
  static constexpr AreaDescriptor area{
      .name = "browser",
      .position = 120,
      .register_commands = register_browser_commands,
      .waits = kBrowserWaits,
      .state_steps = kBrowserStateSteps,
      .add_agent_tools = add_browser_agent_tools,
  };
  return area;
}

}  // namespace qv

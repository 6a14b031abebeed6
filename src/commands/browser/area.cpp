#include "browser/agent_tools.h"
#include "commands/browser/browser_commands.h"
#include "devtools/chromium.h"
#include "devtools/connection.h"
#include "shell/agent_tool_sources.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kBrowserWaits[] = {
    devtools::BrowserProcess::kCloseGrace.name,
    devtools::kCallTimeout.name,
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
      .add_agent_tools = add_browser_agent_tools,
  };
  return area;
}

}  // namespace qv

#include "commands/browser/browser_commands.h"
#include "devtools/chromium.h"
#include "devtools/connection.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kBrowserWaits[] = {
    devtools::BrowserProcess::kCloseGrace.name,
    devtools::kCallTimeout.name,
};

}  // namespace

const AreaDescriptor& browser_area() {
  static constexpr AreaDescriptor area{
      .name = "browser",
      .position = 120,
      .register_commands = register_browser_commands,
      .waits = kBrowserWaits,
  };
  return area;
}

}  // namespace qv

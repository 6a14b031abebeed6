#include "commands/app/app_commands.h"
#include "commands/app/window_commands.h"
#include "desktop/single_instance.h"
#include "portal/file_chooser.h"
#include "shell/area.h"
#include "updater/updater.h"

namespace qv {
namespace {

void register_app_area_commands(CommandTable& table) {
  register_app_commands(table);
  register_window_commands(table);
}

constexpr std::string_view kAppWaits[] = {
    kInstanceConnectTimeout.name,
    kInstanceIoTimeout.name,
    portal::kPortalAnswerWait.name,
    updater::kStallWait.name,
};

}  // namespace

const AreaDescriptor& app_area() {
  static constexpr AreaDescriptor area{
      .name = "app",
      .position = 20,
      .register_commands = register_app_area_commands,
      .waits = kAppWaits,
  };
  return area;
}

}  // namespace qv

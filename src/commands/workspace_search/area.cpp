#include "commands/workspace_search/workspace_search_commands.h"
#include "shell/area.h"
#include "workspace_search/engine.h"

namespace qv {
namespace {

constexpr std::string_view kWorkspaceSearchWaits[] = {
    kSearchProgressInterval.name,
    kSearchMemoryRelease.name,
};

}  // namespace

const AreaDescriptor& workspace_search_area() {
  static constexpr AreaDescriptor area{
      .name = "workspace_search",
      .position = 200,
      .register_commands = register_workspace_search_commands,
      .waits = kWorkspaceSearchWaits,
  };
  return area;
}

}  // namespace qv

#include "commands/remote_search/remote_search_commands.h"
#include "remote_search/remote_engine.h"
#include "remote_search/remote_search.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kRemoteSearchWaits[] = {
    kRemoteEngineProbeLimit.name,
    kRemoteSearchCommandLimit.name,
};


void build_remote_engines(StateBuild& build) {
  build.state.set<RemoteEngineCache>(std::make_shared<RemoteEngineCache>());
}

constexpr StateStep kRemoteSearchStateSteps[] = {
    {230, build_remote_engines},
};

}  // namespace

const AreaDescriptor& remote_search_area() {
  static constexpr AreaDescriptor area{
      .name = "remote_search",
      .position = 220,
      .register_commands = register_remote_search_commands,
      .waits = kRemoteSearchWaits,
      .state_steps = kRemoteSearchStateSteps,
  };
  return area;
}

}  // namespace qv

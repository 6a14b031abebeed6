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

}  // namespace

const AreaDescriptor& remote_search_area() {
  static constexpr AreaDescriptor area{
      .name = "remote_search",
      .position = 220,
      .register_commands = register_remote_search_commands,
      .waits = kRemoteSearchWaits,
  };
  return area;
}

}  // namespace qv

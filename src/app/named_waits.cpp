#include "app/named_waits.h"

#include <vector>

#include "app/areas.h"
#include "runtime/process.h"
#include "runtime/task_pool.h"
#include "shell/startup.h"
#include "shell/window_events.h"

namespace qv {
namespace {

// The shared layers' own waits; every area lists the waits its code declares
// in its descriptor. The message channel's call limit is a per-connection
// member whose default carries this name.
constexpr std::string_view kSharedLayerWaits[] = {
    kGroupExitWait.name,
    TaskPool::kIdleRetire.name,
    "rpc.call_timeout",
    kAcceleratorKeysDelay.name,
    kRefocusDelay.name,
};

const std::vector<std::string_view>& all_waits() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list(std::begin(kSharedLayerWaits), std::end(kSharedLayerWaits));
    for (const AreaDescriptor* area : linked_areas()) list.insert(list.end(), area->waits.begin(), area->waits.end());
    return list;
  }();
  return names;
}

}  // namespace

std::span<const std::string_view> known_wait_names() { return all_waits(); }

bool is_known_wait(std::string_view name) {
  for (const std::string_view known : all_waits()) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace qv

#include "commands/performance/performance_commands.h"
#include "performance/performance.h"
#include "shell/area.h"

namespace qv {

namespace {

void build_performance(StateBuild& build) {
  build.state.set<PerformanceRecorder>(std::make_shared<PerformanceRecorder>());
}

constexpr StateStep kPerformanceStateSteps[] = {
    {10, build_performance},
};

}  // namespace

const AreaDescriptor& performance_area() {
  static constexpr AreaDescriptor area{
      .name = "performance",
      .position = 10,
      .register_commands = register_performance_commands,
      .state_steps = kPerformanceStateSteps,
  };
  return area;
}

}  // namespace qv

#include "commands/test_runner/test_commands.h"
#include "commands/workspace_trust/teardown.h"
#include "process_supervisor/registry.h"
#include "shell/area.h"
#include "state/app_state.h"
#include "task_runner/task_runs.h"
#include "test_runner/test_operations.h"

namespace qv {
namespace {

void add_test_runner_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(test_run_revocation_stage(state.get<TestOperationRegistry>(), state.get<DevProcessRegistry>()));
}

}  // namespace

RevocationStage test_run_revocation_stage(std::weak_ptr<TestRunRevocation> owner,
                                          std::weak_ptr<DevProcessRevocation> processes) {
  return process_handing_revocation_stage(
      400, "testes", std::move(owner), std::move(processes),
      [](TestRunRevocation& tests, const std::string& id) { return tests.reset_workspace_tests(id); });
}

namespace {

void build_tests(StateBuild& build) {
  build.state.set<TestOperationRegistry>(
      create_test_operation_registry(build.state.get<DevProcessRegistry>(), build.state.get<TaskRunRegistry>()));
}

constexpr StateStep kTestRunnerStateSteps[] = {
    {180, build_tests},
};

}  // namespace

const AreaDescriptor& test_runner_area() {
  static constexpr AreaDescriptor area{
      .name = "test_runner",
      .position = 160,
      .register_commands = register_test_runner_commands,
      .state_steps = kTestRunnerStateSteps,
      .add_revocation_stages = add_test_runner_revocation_stages,
  };
  return area;
}

}  // namespace qv

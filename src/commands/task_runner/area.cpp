#include "commands/task_runner/task_commands.h"
#include "commands/workspace_trust/teardown.h"
#include "process_supervisor/registry.h"
#include "shell/area.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "task_runner/task_runs.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

void add_task_runner_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(task_run_revocation_stage(state.get<TaskRunRegistry>(), state.get<DevProcessRegistry>()));
}

}  // namespace

RevocationStage task_run_revocation_stage(std::weak_ptr<TaskRunRevocation> owner,
                                          std::weak_ptr<DevProcessRevocation> processes) {
  return process_handing_revocation_stage(
      500, "tarefas", std::move(owner), std::move(processes),
      [](TaskRunRevocation& tasks, const std::string& id) { return tasks.stop_workspace_tasks(id); });
}

namespace {

void build_processes(StateBuild& build) {
  build.state.set<DevProcessRegistry>(create_dev_process_registry(build.state.get<SshSessionRegistry>()));
}

void build_tasks(StateBuild& build) {
  build.state.set<TaskRunRegistry>(create_task_run_registry(build.state.get<DevProcessRegistry>(),
                                                            build.state.get<WorkspaceTrustStore>(),
                                                            build.state.get<SshSessionRegistry>()));
}

constexpr StateStep kTaskRunnerStateSteps[] = {
    {140, build_processes},
    {170, build_tasks},
};

}  // namespace

const AreaDescriptor& task_runner_area() {
  static constexpr AreaDescriptor area{
      .name = "task_runner",
      .position = 150,
      .register_commands = register_task_runner_commands,
      .state_steps = kTaskRunnerStateSteps,
      .add_revocation_stages = add_task_runner_revocation_stages,
  };
  return area;
}

}  // namespace qv

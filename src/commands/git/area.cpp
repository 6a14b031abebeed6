#include "commands/git/git_commands.h"
#include "git/conflict_exceptions.h"
#include "git/detection.h"
#include "git/executor.h"
#include "runtime/sync.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kGitWaits[] = {
    kGitDetectSftpWait.name,
    kGitStopGrace.name,
    kGitCommandWait.name,
    kGitRemoteCommandWait.name,
};


void build_git_mutation_lock(StateBuild& build) {
  build.state.set<GitMutationLock>(std::make_shared<FifoRwLock>());
}

void build_conflict_exceptions(StateBuild& build) {
  build.state.set<ConflictExceptionStore>(load_conflict_exceptions(build.data_dir));
}

void build_git_roots(StateBuild& build) {
  build.state.set<GitRootCache>(std::make_shared<GitRootCache>());
}

void build_git_generations(StateBuild& build) {
  build.state.set<GitSnapshotGenerations>(std::make_shared<GitSnapshotGenerations>());
}

constexpr StateStep kGitStateSteps[] = {
    {90, build_git_mutation_lock},
    {100, build_conflict_exceptions},
    {240, build_git_roots},
    {250, build_git_generations},
};

}  // namespace

const AreaDescriptor& git_area() {
  static constexpr AreaDescriptor area{
      .name = "git",
      .position = 240,
      .register_commands = register_git_commands,
      .waits = kGitWaits,
      .state_steps = kGitStateSteps,
  };
  return area;
}

}  // namespace qv

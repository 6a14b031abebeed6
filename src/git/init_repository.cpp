#include "git/init_repository.h"

namespace qv {

GitOperationResult init_git_repository(const GitContext& git, const Place& target) {
  const GitRepository folder = create_git_executor(git, target);
  return {run_git_invocation(*folder, GitInvocation{{"init"}, "inicializar o repositório"})};
}

}  // namespace qv

#include "git/branch_switch.h"

#include "git/remotes.h"

namespace qv {

GitOperationResult switch_git_branch(const GitContext& git, const Place& repository_target, std::string_view branch,
                                     bool create) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  // Git's own rules also refuse a name that `switch` would read as an
  // option, which is why the name may follow no "--" there.
  const std::string name = validate_git_branch_name(*repository, branch);
  std::vector<std::string> args = create ? git_args_vec({"switch", "-c", name}) : git_args_vec({"switch", name});
  return {run_git_invocation(*repository, GitInvocation{std::move(args), "trocar de branch"})};
}

}  // namespace qv

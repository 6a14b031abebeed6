#include "git/discard.h"

#include "git/target.h"

namespace qv {

GitOperationResult discard_git_change(const GitContext& git, const Place& repository_target,
                                      const std::string& relative_path, bool untracked) {
  validate_git_relative_path(relative_path);
  const GitRepository repository = locate_git_repository(git, repository_target);
  std::vector<std::string> args = untracked ? std::vector<std::string>{"clean", "-fd", "--", relative_path}
                                            : std::vector<std::string>{"restore", "--worktree", "--", relative_path};
  return {run_git_invocation(*repository, GitInvocation{std::move(args), "descartar a alteração"})};
}

}  // namespace qv

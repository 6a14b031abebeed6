#include "git/branch_switch.h"

#include "text/unicode.h"

namespace qv {

GitOperationResult switch_git_branch(const GitContext& git, const GitTarget& repository_target, std::string_view branch,
                                     bool create) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  const std::string_view name = text::trim_white_space(branch);
  if (name.empty() || name.size() > 255 || name.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    throw validation_error("Nome de branch inválido.");
  }
  // Git's own rules; they also refuse a name that `switch` would read as an
  // option, which is why the name may follow no "--" there.
  git_failure_message(repository->run(git_args_vec({"check-ref-format", "--branch", name}), kGitCommandWait),
                      "validar o nome da branch");
  std::vector<std::string> args = create ? git_args_vec({"switch", "-c", name}) : git_args_vec({"switch", name});
  return {run_git_invocation(*repository, GitInvocation{std::move(args), "trocar de branch"})};
}

}  // namespace qv

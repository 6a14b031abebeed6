#include "git/revalidation.h"

#include "git/detection.h"
#include "git/repository_info.h"
#include "git/status.h"
#include "text/unicode.h"

namespace qv {
namespace {

[[noreturn]] void state_changed() { throw git_state_changed_error(); }

}  // namespace

AppError git_state_changed_error() {
  return validation_error("O estado do Git mudou desde a confirmação. Revise e tente novamente.");
}

void revalidate_git_expectation(const GitExecutor& repository, const GitMutationExpectation& expectation) {
  if (repository.root() != expectation.root) state_changed();

  const CommandOutput status = repository.run(
      {"-c", "color.ui=false", "status", "--porcelain=v2", "--branch", "-z", "--untracked-files=no"},
      kGitCommandWait);
  git_failure_message(status, "revalidar o estado Git");
  const GitStatusSnapshot snapshot = parse_porcelain_v2_status(repository, status.stdout_bytes);
  if (snapshot.head != expectation.head) state_changed();
  if (snapshot.branch != expectation.branch) state_changed();
  if (snapshot.upstream != expectation.upstream) state_changed();

  if (!expectation.remote_name && !expectation.remote_identity) return;
  if (!expectation.remote_name || !expectation.remote_identity) {
    throw validation_error("Identidade esperada do remote incompleta.");
  }
  const std::string name = require_expected_remote_name(validate_git_remote_name(expectation.remote_name));
  const CommandOutput remote = repository.run({"remote", "get-url", name}, kGitCommandWait);
  git_failure_message(remote, "revalidar o remote Git");
  const std::string url_text = git_output_text(remote.stdout_bytes);
  const std::string_view url = text::trim_white_space(url_text);
  if (git_remote_identity(name, url) != *expectation.remote_identity) state_changed();
}

void open_confirmed_git_repository(const GitContext& git, const Place& target,
                                   const GitMutationExpectation& expectation) {
  const GitRepository repository = locate_git_repository(git, target);
  revalidate_git_expectation(*repository, expectation);
}

}  // namespace qv

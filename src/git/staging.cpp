#include "git/staging.h"

#include "git/target.h"

namespace qv {
namespace {

constexpr std::size_t kMaxPathspecs = 5000;
constexpr std::string_view kUnstageLabel = "retirar as alterações da preparação";

std::vector<std::string> with_paths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

}  // namespace

std::vector<std::string> validate_git_pathspecs(std::vector<std::string> paths) {
  if (paths.empty() || paths.size() > kMaxPathspecs) throw validation_error("Seleção de arquivos Git inválida.");
  for (const std::string& path : paths) {
    if (path != ".") validate_git_relative_path(path);
  }
  return paths;
}

GitOperationResult stage_git_paths(const GitContext& git, const Place& repository_target,
                                   std::vector<std::string> paths) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  paths = validate_git_pathspecs(std::move(paths));
  return {run_git_invocation(*repository,
                             GitInvocation{with_paths({"add", "-A", "--"}, paths), "preparar as alterações"})};
}

GitOperationResult unstage_git_paths(const GitContext& git, const Place& repository_target,
                                     std::vector<std::string> paths) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  paths = validate_git_pathspecs(std::move(paths));
  CommandOutput restore = repository->run(with_paths({"restore", "--staged", "--"}, paths), kGitCommandWait);
  if (restore.exit_code == 0) return {git_operation_message(std::move(restore), kUnstageLabel)};
  const CommandOutput head = repository->run({"rev-parse", "--verify", "HEAD"}, kGitCommandWait);
  // With a commit the restore's own failure is the answer.
  if (head.exit_code == 0) return {git_operation_message(std::move(restore), kUnstageLabel)};
  return {run_git_invocation(
      *repository,
      GitInvocation{with_paths({"rm", "--cached", "-r", "--ignore-unmatch", "--"}, paths), kUnstageLabel})};
}

}  // namespace qv

#include "git/conflict_resolution.h"

#include <algorithm>

#include "errors/error_mapping.h"
#include "git/conflict_entries.h"
#include "git/target.h"

namespace qv {
namespace {

bool is_unmerged(const std::vector<std::string>& unmerged, const std::string& path) {
  return std::find(unmerged.begin(), unmerged.end(), path) != unmerged.end();
}

}  // namespace

GitOperationResult choose_git_conflict_side(const GitContext& git, const Place& repository_target,
                                            const std::string& relative_path, std::string_view side) {
  validate_git_relative_path(relative_path);
  std::string_view option;
  if (side == "current") {
    option = "--ours";
  } else if (side == "incoming") {
    option = "--theirs";
  } else {
    throw validation_error("Versão de conflito inválida.");
  }
  const GitRepository repository = locate_git_repository(git, repository_target);
  return GitOperationResult{run_git_invocation(
      *repository, {git_args_vec({"checkout", option, "--", relative_path}), "materializar a versão escolhida"})};
}

bool working_file_has_conflict_markers(const GitExecutor& executor, const std::string& relative_path) {
  // Basic regular expressions, git's default: a line opening with seven <,
  // | or > and a space, or exactly seven =.
  const CommandOutput output =
      executor.run(git_args_vec({"grep", "-n", "-I", "--no-color", "-e", "^<<<<<<< ", "-e", "^||||||| ", "-e",
                                 "^=======$", "-e", "^>>>>>>> ", "--", relative_path}),
                   kGitCommandWait);
  if (output.exit_code && *output.exit_code == 1) return false;
  git_failure_message(output, "validar marcadores do conflito");
  return true;
}

GitOperationResult mark_git_conflict_resolved(const GitContext& git, const Place& repository_target,
                                              const std::string& relative_path, bool keep_file) {
  validate_git_relative_path(relative_path);
  const GitRepository repository = locate_git_repository(git, repository_target);
  if (!is_unmerged(list_unmerged_files(*repository), relative_path)) {
    throw validation_error("O arquivo não está mais em conflito.");
  }
  if (!keep_file) {
    return GitOperationResult{run_git_invocation(
        *repository, {git_args_vec({"rm", "--", relative_path}), "confirmar a exclusão do arquivo em conflito"})};
  }
  if (working_file_has_conflict_markers(*repository, relative_path)) {
    throw validation_error(
        "Ainda existem marcadores Git ativos no arquivo. Resolva todos os blocos e salve antes de marcar como "
        "resolvido.");
  }
  std::string message =
      run_git_invocation(*repository, {git_args_vec({"add", "--", relative_path}), "marcar o conflito como resolvido"});
  if (is_unmerged(list_unmerged_files(*repository), relative_path)) {
    throw validation_error("O Git ainda reporta o arquivo como não mesclado após a preparação.");
  }
  return GitOperationResult{std::move(message)};
}

}  // namespace qv

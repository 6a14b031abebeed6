#include "git/stashes.h"

#include "git/revalidation.h"
#include "git/revisions.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::size_t kMaxStashDescriptionBytes = 500;

}  // namespace

std::optional<GitStashEntry> parse_git_stash_line(std::string_view line) {
  std::string_view fields[3];
  std::string_view rest = line;
  for (std::string_view& field : fields) {
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    field = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
  }
  return GitStashEntry{std::string(fields[0]), std::string(fields[1]), sanitize_git_text(rest),
                       std::string(fields[2])};
}

std::vector<GitStashEntry> read_git_stash_list(const GitExecutor& repository) {
  const CommandOutput output = repository.run(
      git_args_vec({"stash", "list", "-100", "--format=%gd%x00%H%x00%cI%x00%s"}), kGitCommandWait);
  git_failure_message(output, "listar stashes");
  if (output.truncated) throw validation_error("Lista de stashes excedeu o limite de leitura.");
  const std::string text = git_output_text(output.stdout_bytes);
  std::vector<GitStashEntry> entries;
  for (const std::string_view line : split_git_lines(text)) {
    if (std::optional<GitStashEntry> entry = parse_git_stash_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string verify_git_stash_identity(const GitExecutor& repository, std::string_view selector,
                                      std::string_view expected_hash) {
  std::string hash = validate_git_commit_id(expected_hash);
  for (const GitStashEntry& entry : read_git_stash_list(repository)) {
    if (entry.selector == selector && entry.hash == hash) return hash;
  }
  throw git_state_changed_error();
}

std::vector<GitStashEntry> list_git_stashes(const GitContext& git, const Place& target,
                                            std::string_view workspace_folder) {
  const GitRepository repository = locate_git_repository(git, open_git_repository(git, workspace_folder, target));
  return read_git_stash_list(*repository);
}

GitDiff preview_git_stash(const GitContext& git, const Place& target, std::string_view workspace_folder,
                          const std::string& selector, std::string_view expected_hash) {
  const GitRepository repository = locate_git_repository(git, open_git_repository(git, workspace_folder, target));
  // Shown by the id that was just checked, not by the position the selector
  // names, which another stash push would shift.
  const std::string hash = verify_git_stash_identity(*repository, selector, expected_hash);
  const CommandOutput output = repository->run(git_args_vec({"stash", "show", "--patch", "--include-untracked",
                                                             "--no-ext-diff", "--no-textconv", "--no-color", hash}),
                                               kGitCommandWait);
  git_failure_message(output, "visualizar o stash");
  return GitDiff{selector, false, sanitize_git_text(git_output_text(output.stdout_bytes)), false, output.truncated};
}

GitOperationResult save_git_stash(const GitContext& git, const Place& repository_target,
                                  const std::optional<std::string>& message) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  std::vector<std::string> args = git_args_vec({"stash", "push", "--include-untracked"});
  const std::string_view description = message ? text::trim_white_space(*message) : std::string_view();
  if (!description.empty()) {
    if (description.size() > kMaxStashDescriptionBytes ||
        description.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
      throw validation_error("Descrição do stash inválida.");
    }
    args.emplace_back("-m");
    args.emplace_back(description);
  }
  return {run_git_invocation(*repository, GitInvocation{std::move(args), "guardar as alterações"})};
}

GitOperationResult pop_git_stash(const GitContext& git, const Place& repository_target) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  return {run_git_invocation(*repository,
                             GitInvocation{git_args_vec({"stash", "pop"}), "restaurar o stash mais recente"})};
}

GitOperationResult apply_git_stash_action(const GitContext& git, const Place& repository_target,
                                          const std::string& selector, std::string_view expected_hash,
                                          GitStashAction action) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  const std::string hash = verify_git_stash_identity(*repository, selector, expected_hash);
  std::vector<std::string> args;
  if (action == GitStashAction::Apply) {
    check_integration_preconditions(*repository);
    args = git_args_vec({"stash", "apply", hash});
  } else {
    // `stash drop` takes only stash references; the change lock keeps other
    // commands of the application from shifting the list since the check.
    args = git_args_vec({"stash", "drop", selector});
  }
  return {run_git_invocation(*repository, GitInvocation{std::move(args), "atualizar o stash"})};
}

}  // namespace qv

#include "git/revisions.h"

#include "git/operation.h"
#include "git/revalidation.h"
#include "git/status.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::size_t kMaxRevisionBytes = 256;

}  // namespace

bool is_git_revision_text(std::string_view revision) {
  return !revision.empty() && revision.size() <= kMaxRevisionBytes && revision.front() != '-' &&
         !text::has_control_character(revision);
}

std::vector<std::string> git_revision_id_args(std::string_view revision) {
  return git_args_vec({"rev-parse", "--verify", "--end-of-options", std::string(revision) + "^{commit}"});
}

std::vector<std::string> git_revision_details_args(std::string_view hash) {
  return git_args_vec({"show", "-s", "--format=%P%x00%s", hash, "--"});
}

GitRevision resolve_git_revision(const GitExecutor& repository, const std::string& revision) {
  if (!is_git_revision_text(revision)) throw validation_error("Referência Git inválida.");
  const CommandOutput id = repository.run(git_revision_id_args(revision), kGitCommandWait);
  git_failure_message(id, "localizar o commit de origem");
  std::string hash = validate_git_commit_id(git_output_text(id.stdout_bytes));
  const CommandOutput details = repository.run(git_revision_details_args(hash), kGitCommandWait);
  git_failure_message(details, "consultar a origem");
  return git_revision_from_details(revision, std::move(hash), details.stdout_bytes);
}

GitRevision git_revision_from_details(const std::string& revision, std::string hash, std::string_view details) {
  GitRevision out;
  out.revision = revision;
  out.hash = std::move(hash);
  const std::string text = git_output_text(details);
  const std::string_view trimmed = text::trim_end_white_space(text);
  const std::size_t nul = trimmed.find('\0');
  if (nul != std::string_view::npos) {
    out.parents = split_owned_git_fields(trimmed.substr(0, nul));
    out.subject = sanitize_git_text(trimmed.substr(nul + 1));
  }
  return out;
}

GitRevision preview_git_revision(const GitContext& git, const Place& target, std::string_view workspace_folder,
                                 const std::string& revision) {
  const GitRepository repository = locate_git_repository(git, open_git_repository(git, workspace_folder, target));
  return resolve_git_revision(*repository, revision);
}

void check_integration_preconditions(const GitExecutor& repository) {
  const CommandOutput status = repository.run(
      git_args_vec({"status", "--porcelain=v2", "-z", "--untracked-files=normal"}), kGitCommandWait);
  git_failure_message(status, "verificar as alterações locais");
  if (status.truncated || !status.stdout_bytes.empty()) {
    throw validation_error(
        "Faça commit ou guarde as alterações em um stash antes de integrar ou restaurar alterações.");
  }
  if (describe_git_operation(repository, false).in_progress) {
    throw validation_error("Conclua ou aborte a operação Git em andamento antes de iniciar outra.");
  }
}

GitOperationResult integrate_git_revision(const GitContext& git, const Place& repository_target,
                                          GitIntegrationKind kind, const std::string& revision,
                                          std::string_view expected_hash, std::optional<std::uint32_t> mainline) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  check_integration_preconditions(*repository);
  const CommandOutput branch =
      repository->run(git_args_vec({"symbolic-ref", "--quiet", "--short", "HEAD"}), kGitCommandWait);
  if (branch.exit_code != 0) throw validation_error("Crie ou selecione uma branch antes de integrar commits.");
  const GitRevision resolved = resolve_git_revision(*repository, revision);
  if (validate_git_commit_id(expected_hash) != resolved.hash) {
    throw git_state_changed_error();
  }

  std::vector<std::string> args;
  if (kind == GitIntegrationKind::CherryPick && resolved.parents.size() >= 2) {
    if (!mainline || *mainline == 0 || *mainline > resolved.parents.size()) {
      throw validation_error("Escolha o pai principal do commit de merge antes de aplicar o cherry-pick.");
    }
    args = git_args_vec({"cherry-pick", "--mainline", std::to_string(*mainline), resolved.hash});
  } else {
    if (mainline) throw validation_error("Pai principal só se aplica ao cherry-pick de um commit de merge.");
    switch (kind) {
      case GitIntegrationKind::Merge: args = git_args_vec({"merge", "--no-edit", "--no-autostash", resolved.hash}); break;
      case GitIntegrationKind::Rebase: args = git_args_vec({"rebase", "--no-autostash", resolved.hash}); break;
      case GitIntegrationKind::CherryPick: args = git_args_vec({"cherry-pick", resolved.hash}); break;
    }
  }
  return {run_git_invocation(*repository, GitInvocation{std::move(args), "integrar os commits", kGitRemoteCommandWait})};
}

}  // namespace qv

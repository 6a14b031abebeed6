#include "git/conflict_operation.h"

#include "errors/error_mapping.h"
#include "git/commit_preflight.h"
#include "git/conflict_entries.h"
#include "json/declared_forms.h"

namespace qv {

std::vector<std::string> conflict_operation_args(GitOperationKind kind, GitOperationAction action) {
  std::string_view command;
  switch (kind) {
    case GitOperationKind::Merge: command = "merge"; break;
    case GitOperationKind::CherryPick: command = "cherry-pick"; break;
    case GitOperationKind::Rebase: command = "rebase"; break;
    case GitOperationKind::Revert: command = "revert"; break;
    case GitOperationKind::Generic:
      throw validation_error("Não há uma operação Git compatível em andamento.");
  }
  // A merge has no --skip; the gates never ask for one.
  if (kind == GitOperationKind::Merge && action == GitOperationAction::Skip) {
    throw validation_error("Esta ação não é suportada pela operação Git atual.");
  }
  std::string_view flag = "--continue";
  if (action == GitOperationAction::Skip) flag = "--skip";
  if (action == GitOperationAction::Abort) flag = "--abort";
  return git_args_vec({command, flag});
}

GitOperationState load_git_conflict_operation(const GitContext& git, const Place& repository_target) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  const bool has_conflicts = !list_unmerged_files(*repository).empty();
  return describe_git_operation(*repository, has_conflicts);
}

GitOperationResult run_git_conflict_operation(const GitContext& git, ConflictExceptionStore& exceptions,
                                              const Place& repository_target, GitOperationAction action) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  // Every action reads the preflight: it carries the operation as seen now.
  GitCommitPreflight preflight = check_commit_conflicts(*repository);
  preflight = apply_conflict_exceptions(exceptions, repository->root(), std::move(preflight));
  const GitOperationState& operation = preflight.operation;
  if (operation.kind == GitOperationKind::Generic || !operation.in_progress) {
    throw validation_error("Não há uma operação Git compatível em andamento.");
  }
  switch (action) {
    case GitOperationAction::Abort:
      if (!operation.can_abort) throw validation_error("Esta ação não é suportada pela operação Git atual.");
      break;
    case GitOperationAction::Skip:
      if (!operation.can_skip) throw validation_error("Esta ação não é suportada pela operação Git atual.");
      break;
    case GitOperationAction::Continue:
      if (!operation.can_continue || !preflight.allowed) throw validation_error(preflight.summary);
      break;
  }
  return GitOperationResult{run_git_invocation(
      *repository,
      {conflict_operation_args(operation.kind, action), "controlar a operação Git", kGitRemoteCommandWait})};
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitOperationAction> {
  using Form = Enum<qv::GitOperationAction, JsonForm>;
  static constexpr std::string_view name = "GitOperationAction";
  static constexpr std::array variants{std::pair{qv::GitOperationAction::Continue, std::string_view("continue")},
                                       std::pair{qv::GitOperationAction::Skip, std::string_view("skip")},
                                       std::pair{qv::GitOperationAction::Abort, std::string_view("abort")}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitOperationAction)

}  // namespace qv::json

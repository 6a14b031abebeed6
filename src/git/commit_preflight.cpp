#include "git/commit_preflight.h"

#include "errors/error_mapping.h"
#include "git/conflict_entries.h"
#include "git/conflict_exceptions.h"
#include "git/staged_markers.h"

namespace qv {

GitCommitPreflight build_preflight_summary(std::vector<std::string> conflicts, std::vector<GitMarkerFinding> markers,
                                           GitOperationState operation) {
  GitCommitPreflight preflight;
  if (conflicts.empty() && markers.empty()) {
    preflight.allowed = true;
    preflight.summary = "Verificação concluída: o conteúdo preparado não possui conflitos detectáveis.";
  } else {
    preflight.summary = commit_block_message(conflicts.size(), markers.size());
  }
  preflight.conflicts = std::move(conflicts);
  preflight.markers = std::move(markers);
  preflight.operation = std::move(operation);
  return preflight;
}

GitCommitPreflight apply_conflict_exceptions(ConflictExceptionStore& store, std::string root,
                                             GitCommitPreflight preflight) {
  ConflictVerdict verdict = filter_conflict_exceptions(store, root, preflight.conflicts.size(), preflight.markers);
  preflight.allowed = verdict.allowed;
  preflight.summary = std::move(verdict.summary);
  return preflight;
}

GitCommitPreflight check_commit_conflicts(const GitExecutor& repository) {
  std::vector<std::string> conflicts = list_unmerged_files(repository);
  GitOperationState operation = describe_git_operation(repository, !conflicts.empty());
  std::vector<GitMarkerFinding> markers = scan_staged_conflict_markers(repository);
  return build_preflight_summary(std::move(conflicts), std::move(markers), std::move(operation));
}

GitCommitPreflight run_git_commit_preflight(const GitContext& git, ConflictExceptionStore& exceptions,
                                            const Place& repository_target) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  GitCommitPreflight preflight = check_commit_conflicts(*repository);
  return apply_conflict_exceptions(exceptions, repository->root(), std::move(preflight));
}

GitCommitPreflight allow_git_conflict_marker(const GitContext& git, ConflictExceptionStore& exceptions,
                                             const Place& repository_target, GitMarkerFinding finding) {
  const GitRepository repository = locate_git_repository(git, repository_target);
  const GitCommitPreflight fresh = check_commit_conflicts(*repository);
  const bool listed = std::any_of(fresh.markers.begin(), fresh.markers.end(), [&](const GitMarkerFinding& marker) {
    return marker.relative_path == finding.relative_path && marker.line == finding.line &&
           marker.fingerprint == finding.fingerprint;
  });
  if (!listed) throw validation_error("O marcador mudou desde a verificação. Execute a verificação novamente.");
  add_conflict_exception(exceptions, repository->root(), std::move(finding));
  GitCommitPreflight after = check_commit_conflicts(*repository);
  return apply_conflict_exceptions(exceptions, repository->root(), std::move(after));
}

}  // namespace qv

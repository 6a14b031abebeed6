#include "git/commit_preflight.h"

#include "errors/error_mapping.h"
#include "git/conflict_entries.h"
#include "git/conflict_exceptions.h"
#include "git/parallel.h"
#include "git/staged_markers.h"
#include "json/declared_forms.h"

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

GitCommitPreflight check_commit_conflicts(const GitExecutor& repository, GitOperationDetail detail) {
  std::vector<std::string> conflicts;
  std::vector<GitMarkerFinding> markers;
  run_parallel_git_calls(repository,
                         {[&](const GitExecutor& runner) { conflicts = list_unmerged_files(runner); },
                          [&](const GitExecutor& runner) { markers = scan_staged_conflict_markers(runner); }});
  GitOperationState operation = detail == GitOperationDetail::Described
                                    ? describe_git_operation(repository, !conflicts.empty())
                                    : conflict_stage_labels(!conflicts.empty());
  return build_preflight_summary(std::move(conflicts), std::move(markers), std::move(operation));
}

GitCommitPreflight gate_commit_conflicts(ConflictExceptionStore& exceptions, const GitExecutor& repository,
                                         GitOperationDetail detail) {
  return apply_conflict_exceptions(exceptions, repository.root(), check_commit_conflicts(repository, detail));
}

GitCommitPreflight run_git_commit_preflight(const GitContext& git, ConflictExceptionStore& exceptions,
                                            const Place& repository_target) {
  // The calls that wait for no other's answer start with the lookup: the
  // staged check (the longest; it is still watched as it runs, see
  // scan_staged_conflict_markers), the unmerged listing and the operation's
  // probes.
  const GitRepository repository =
      locate_git_repository(git, repository_target, [](const std::filesystem::path& folder) {
        std::vector<std::vector<std::string>> calls{staged_check_args(), unmerged_listing_args()};
        for (std::vector<std::string>& call : local_git_operation_calls(folder)) calls.push_back(std::move(call));
        return calls;
      });
  return gate_commit_conflicts(exceptions, *repository);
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
  return gate_commit_conflicts(exceptions, *repository);
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::GitCommitPreflight> {
  using Form = Record<qv::GitCommitPreflight, JsonForm>;
  static constexpr std::string_view name = "GitCommitPreflight";
  static constexpr auto fields = std::tuple{qv::json::Field{"allowed", &qv::GitCommitPreflight::allowed},
                                            qv::json::Field{"summary", &qv::GitCommitPreflight::summary},
                                            qv::json::Field{"conflicts", &qv::GitCommitPreflight::conflicts},
                                            qv::json::Field{"markers", &qv::GitCommitPreflight::markers},
                                            qv::json::Field{"operation", &qv::GitCommitPreflight::operation}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::GitCommitPreflight)

}  // namespace qv::json

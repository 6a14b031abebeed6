// The commit preflight: whether the index may be committed as it stands.
// Unmerged paths and conflict markers in the staged content block a commit;
// markers the user allowed for the repository do not.
#pragma once

#include <string>
#include <vector>

#include "git/conflict_markers.h"
#include "git/detection.h"
#include "git/operation.h"
#include "json/codec_fwd.h"

namespace qv {

class ConflictExceptionStore;

struct GitCommitPreflight {
  bool allowed = false;
  std::string summary;
  // Unmerged paths, sorted, each once.
  std::vector<std::string> conflicts;
  // Marker lines of the staged content, files in git's listing order.
  std::vector<GitMarkerFinding> markers;
  GitOperationState operation;
};

// The record and its verdict, before any allowance is applied.
GitCommitPreflight build_preflight_summary(std::vector<std::string> conflicts, std::vector<GitMarkerFinding> markers,
                                           GitOperationState operation);

// The record with the allowed findings of `root` removed and the verdict
// stated again; stale allowances of `root` are dropped from the store.
GitCommitPreflight apply_conflict_exceptions(ConflictExceptionStore& store, std::string root,
                                             GitCommitPreflight preflight);

// How much of the operation in progress the check describes: all of it (what
// the preflight shows), or only the stage labels that follow from whether
// paths are unmerged (what a commit needs, without the operation's reads).
enum class GitOperationDetail { Described, Labelled };

// Unmerged paths and staged markers, read side by side, then the operation;
// the record before allowances.
GitCommitPreflight check_commit_conflicts(const GitExecutor& repository,
                                          GitOperationDetail detail = GitOperationDetail::Described);

// The gate: the check with the user's allowances for the repository applied.
GitCommitPreflight gate_commit_conflicts(ConflictExceptionStore& exceptions, const GitExecutor& repository,
                                         GitOperationDetail detail = GitOperationDetail::Described);

// The gate on the target's repository.
GitCommitPreflight run_git_commit_preflight(const GitContext& git, ConflictExceptionStore& exceptions,
                                            const Place& repository_target);

// Allows one finding that a check listed, once a fresh check still lists it
// (same path, line and fingerprint), and answers the check made afterwards.
GitCommitPreflight allow_git_conflict_marker(const GitContext& git, ConflictExceptionStore& exceptions,
                                             const Place& repository_target, GitMarkerFinding finding);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitCommitPreflight> : qv::json::Declared<qv::GitCommitPreflight> {};
QV_JSON_DECLARED(qv::GitCommitPreflight)

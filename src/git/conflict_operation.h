// Finishing or giving up a merge, rebase, cherry-pick or revert that stopped
// on conflicts, with git's own --continue, --skip and --abort.
#pragma once

#include <string>
#include <vector>

#include "git/detection.h"
#include "git/operation.h"
#include "json/codec_fwd.h"

namespace qv {

class ConflictExceptionStore;

enum class GitOperationAction { Continue, Skip, Abort };

// The operation in progress, told whether unmerged files exist.
GitOperationState load_git_conflict_operation(const GitContext& git, const Place& repository_target);

// The action, once the operation in progress offers it and, to continue,
// once the preflight (with the user's allowances) lets a commit through.
GitOperationResult run_git_conflict_operation(const GitContext& git, ConflictExceptionStore& exceptions,
                                              const Place& repository_target, GitOperationAction action);

// The git subcommand and flag for the kind and action.
std::vector<std::string> conflict_operation_args(GitOperationKind kind, GitOperationAction action);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitOperationAction> : qv::json::Declared<qv::GitOperationAction> {};
QV_JSON_DECLARED(qv::GitOperationAction)

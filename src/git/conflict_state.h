// The conflict panel: every unmerged file with its conflict type and the
// blocks still open in its working copy, with the operation in progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "git/conflict_entries.h"
#include "git/detection.h"
#include "git/operation.h"
#include "json/codec_fwd.h"

namespace qv {

struct GitConflictState {
  std::string repository_root;
  GitOperationState operation;
  std::vector<GitConflictFile> conflicts;
  // From just before the listing to the block counts filled in.
  std::uint64_t elapsed_ms = 0;
};

// The listing, then the block counts and the operation side by side: one
// `git grep` for all files, whatever their number.
GitConflictState load_git_conflict_state(const GitContext& git, const Place& repository_target);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitConflictState> : qv::json::Declared<qv::GitConflictState> {};
QV_JSON_DECLARED(qv::GitConflictState)

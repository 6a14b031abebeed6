// The unmerged entries of git's index: a path in conflict is held at stages
// 1 (common base), 2 (the current side, "ours") and 3 (the incoming side,
// "theirs") instead of stage 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/executor.h"
#include "git/records.h"
#include "json/codec_fwd.h"

namespace qv {

struct GitConflictFile {
  std::string relative_path;
  // Two letters: UU, UD, DU, DD, AA, AU, UA.
  std::string status;
  std::string conflict_type;
  std::optional<bool> binary;
  // Anything but a plain content conflict of an ordinary file: one side
  // deleted or alone added it, or a link, submodule or executable is involved.
  bool structural = false;
  std::uint64_t pending_blocks = 0;
  std::vector<GitConflictStage> stages;
};

// `ls-files -u -z`: the unmerged entries of the index.
std::vector<std::string> unmerged_listing_args();

// The unmerged paths of the index (`ls-files -u -z`), sorted by bytes and
// listed once each. Records it cannot read are skipped.
std::vector<std::string> list_unmerged_files(const GitExecutor& executor);

// The output of `ls-files -u -z` grouped by path, in byte order of the
// paths. A malformed record fails the whole parse with the internal error.
std::vector<GitConflictFile> parse_ls_files_unmerged(std::string_view output);

// A decimal number as git prints counts and stage numbers: an optional "+"
// and digits, at most `max`. On refusal sets `reason` and returns none.
std::optional<std::uint64_t> parse_git_decimal(std::string_view text, std::uint64_t max, std::string& reason);

// Status, type and structural flag of one path from its stage records.
GitConflictFile unmerged_conflict_type(std::string path, std::vector<GitConflictStage> stages);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitConflictFile> : qv::json::Declared<qv::GitConflictFile> {};
QV_JSON_DECLARED(qv::GitConflictFile)

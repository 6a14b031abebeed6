// Which git operation a repository is in the middle of (merge, cherry-pick,
// rebase, revert, or none git records), told in the user's words: which side
// of a conflict is which, what the commit being applied is, and what may be
// done next. During a rebase git calls the target base "ours" and the
// replayed commit "theirs"; the labels say so rather than repeat git's names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/executor.h"
#include "json/codec_fwd.h"

namespace qv {

enum class GitOperationKind : std::uint8_t { Merge, CherryPick, Rebase, Revert, Generic };

struct GitOperationState {
  GitOperationKind kind = GitOperationKind::Generic;
  bool in_progress = false;
  std::string title;
  std::string current_label;
  std::string incoming_label;
  std::string current_description;
  std::string incoming_description;
  std::optional<std::string> current_ref;
  std::optional<std::string> incoming_ref;
  std::optional<std::string> commit_sha;
  std::optional<std::string> commit_message;
  std::optional<std::string> author;
  std::optional<std::string> continue_label;
  bool can_continue = false;
  bool can_skip = false;
  bool can_abort = false;
  std::optional<std::string> guidance;
};

// The commit being applied: abbreviated hash, subject, author name; each
// absent when git printed nothing for it.
struct ConflictCommitContext {
  std::optional<std::string> commit_sha;
  std::optional<std::string> commit_message;
  std::optional<std::string> author;
};

// The operation in progress. `has_conflicts`: the caller knows of unmerged
// paths (only then is an unrecorded operation reported as in progress). The
// markers and the current branch are asked for at once; the first failure
// is the answer.
GitOperationState describe_git_operation(const GitExecutor& repository, bool has_conflicts);

// The git calls describe_git_operation makes in a local repository whose
// metadata folder is `folder`/.git: the six probes, and the reads of the
// commit being applied for the operation its files suggest (the probes
// decide; a call nobody asks for is dropped). For GitCallsAhead.
std::vector<std::vector<std::string>> local_git_operation_calls(const std::filesystem::path& folder);

// Whether the ref exists (`rev-parse -q --verify`): exit 1 is no, 0 is yes,
// anything else the error "Não foi possível detectar a operação Git: ...".
bool detect_git_operation(const GitExecutor& repository, std::string_view ref);

// Git's trimmed output; nothing for exit 1, an empty text or "undefined".
std::optional<std::string> read_optional_git_output(const GitExecutor& repository, const std::vector<std::string>& args);

ConflictCommitContext load_conflict_commit_context(const GitExecutor& repository, std::string_view ref);

// "base", "base · abc1234" or "base · abc1234 — subject"; never the author.
std::string format_commit_label(std::string_view base, const ConflictCommitContext& context);

// The record used when git reports no operation (kind generic).
GitOperationState conflict_stage_labels(bool has_conflicts);

// The NUL-separated pieces of `bytes`, each decoded and trimmed.
std::vector<std::string> split_trimmed_nul_fields(std::string_view bytes);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitOperationKind> : qv::json::Declared<qv::GitOperationKind> {};
QV_JSON_DECLARED(qv::GitOperationKind)

template <>
struct qv::json::Codec<qv::GitOperationState> : qv::json::Declared<qv::GitOperationState> {};
QV_JSON_DECLARED(qv::GitOperationState)

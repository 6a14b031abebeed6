// The three index versions of one conflicted file (base, current, incoming)
// for the three-way view, each decoded for display: text when it is UTF-8,
// base64 of its bytes otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "git/conflict_entries.h"
#include "git/detection.h"
#include "git/operation.h"
#include "json/codec_fwd.h"

namespace qv {

// The largest version shown; a blob of exactly this size is.
inline constexpr std::uint64_t kMaxConflictVersionBytes = 8 * 1024 * 1024;

struct GitConflictVersion {
  std::string object_id;
  std::string mode;
  std::uint64_t size = 0;
  bool binary = false;
  std::optional<std::string> text;
  std::optional<std::string> content_base64;
  bool has_bom = false;
  // "crlf" when the pair CR LF occurs anywhere, else "lf".
  std::string line_ending;
  bool final_newline = false;
};

struct GitConflictContent {
  std::string relative_path;
  GitOperationState operation;
  std::optional<GitConflictVersion> base;
  std::optional<GitConflictVersion> current;
  std::optional<GitConflictVersion> incoming;
  bool structural = false;
};

// One blob as the view shows it.
GitConflictVersion decode_conflict_version(const GitConflictStage& stage, std::string blob);

// Reads the stage's blob, at most kMaxConflictVersionBytes, whatever the
// runner's own cap.
GitConflictVersion read_conflict_version(const GitExecutor& repository, const GitConflictStage& stage);

// The versions of a path git lists as unmerged, spelled as git lists it.
GitConflictContent load_git_conflict_content(const GitContext& git, const Place& repository_target,
                                             const std::string& relative_path);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitConflictVersion> : qv::json::Declared<qv::GitConflictVersion> {};
QV_JSON_DECLARED(qv::GitConflictVersion)

template <>
struct qv::json::Codec<qv::GitConflictContent> : qv::json::Declared<qv::GitConflictContent> {};
QV_JSON_DECLARED(qv::GitConflictContent)

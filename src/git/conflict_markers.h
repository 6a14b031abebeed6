// Conflict markers: the lines git writes around a conflict block. The scanner
// reports each marker line of a text with a fingerprint tied to that one
// line of that exact version of the file, so that a user can allow one
// finding without allowing any other; the block count asks git how many
// blocks each conflicted working file still opens.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/executor.h"
#include "json/codec_fwd.h"
#include "text/digest.h"

namespace qv {

struct GitMarkerFinding {
  std::string relative_path;
  std::uint64_t line = 0;
  // "<<<<<<<", "|||||||", "=======" or ">>>>>>>".
  std::string marker;
  // 64 lower-case hexadecimal digits.
  std::string fingerprint;
};

// Every marker line of `content`, in line order. Works on bytes; never fails.
std::vector<GitMarkerFinding> scan_conflict_markers(std::string_view relative_path, std::string_view content);

// The finding for one line (index from 0, without its line ending), when it
// is a marker line.
std::optional<GitMarkerFinding> match_conflict_marker_line(std::string_view relative_path,
                                                           const text::Sha256Digest& content_digest,
                                                           std::uint64_t index, std::string_view line);

// Per conflicted working file, the lines that open a conflict block; paths
// without one are absent. One `git grep` for all paths, none for no path.
std::map<std::string, std::uint64_t> count_conflict_blocks(const GitExecutor& executor,
                                                           const std::vector<std::string>& paths);

// The block counts in the output of `git grep -c -z`.
std::map<std::string, std::uint64_t> parse_conflict_block_counts(std::string_view output);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitMarkerFinding> : qv::json::Declared<qv::GitMarkerFinding> {};
QV_JSON_DECLARED(qv::GitMarkerFinding)

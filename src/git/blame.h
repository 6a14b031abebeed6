// Blame: for every line of a file's working-tree version, the commit that
// last changed it, from `git blame --line-porcelain`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "git/detection.h"
#include "json/codec_fwd.h"

namespace qv {

struct GitBlameLine {
  std::uint32_t line_number = 0;
  std::string hash;
  std::string short_hash;
  std::string author_name;
  std::string author_email;
  // RFC 3339 in the author's offset; empty when the date cannot be shown.
  std::string authored_at;
  std::string summary;
  bool uncommitted = false;
};

struct GitBlame {
  std::string relative_path;
  std::vector<GitBlameLine> lines;
  bool truncated = false;
};

// One record per content line; never fails. A header names its commit, and
// the key lines that follow (or, when none follow, those seen earlier with
// the same commit) fill the record's author fields.
std::vector<GitBlameLine> parse_git_blame_porcelain(std::string_view text);

// An author time in the offset of a zone text ("+0130", "-0500"): shown in
// UTC when the zone is not four digits after its signs or a day or more
// away; empty when the year is outside 0000..9999.
std::string git_blame_date(std::int64_t unix_seconds, std::string_view zone);

// A path HEAD does not hold (new, untracked) gives no lines, not an error.
GitBlame load_git_blame(const GitContext& git, const Place& target, std::string_view workspace_folder,
                        const std::string& relative_path);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitBlameLine> : qv::json::Declared<qv::GitBlameLine> {};
QV_JSON_DECLARED(qv::GitBlameLine)

template <>
struct qv::json::Codec<qv::GitBlame> : qv::json::Declared<qv::GitBlame> {};
QV_JSON_DECLARED(qv::GitBlame)

// The local and remote-tracking branches of a repository, from one
// `for-each-ref` run, in git's order (local branches first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/detection.h"
#include "json/codec_fwd.h"

namespace qv {

struct GitBranchEntry {
  std::string name;
  bool current = false;
  bool remote = false;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};

// The count after `key` ("ahead " or "behind ") in a tracking text such as
// "[ahead 3, behind 2]"; 0 when absent or not a number.
std::uint32_t parse_git_track_count(std::string_view track, std::string_view key);
// One line of five 0x1F-separated fields; none for a short line or a
// symbolic "…/HEAD" ref.
std::optional<GitBranchEntry> parse_git_branch_line(std::string_view line);
std::vector<GitBranchEntry> parse_git_branch_list(std::string_view text);

std::vector<GitBranchEntry> list_git_branches(const GitContext& git, const Place& target,
                                              std::string_view workspace_folder);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitBranchEntry> : qv::json::Declared<qv::GitBranchEntry> {};
QV_JSON_DECLARED(qv::GitBranchEntry)

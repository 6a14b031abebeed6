// The unified diff of one file: its unstaged changes, its staged changes, or
// the whole content of an untracked file shown as added.
#pragma once

#include <string>
#include <string_view>

#include "git/detection.h"
#include "json/codec_fwd.h"

namespace qv {

struct GitDiff {
  std::string relative_path;
  bool staged = false;
  std::string patch;
  bool binary = false;
  bool truncated = false;
};

// `staged` wins over `untracked`. An untracked file is compared with
// /dev/null outside git's own path checks, so its folder must resolve inside
// the repository (links followed) or the path is refused before git runs.
// Over SSH the span "ssh.git.diff" is recorded.
GitDiff load_git_diff(const GitContext& git, const Place& target, std::string_view workspace_folder,
                      const std::string& relative_path, bool staged, bool untracked);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitDiff> : qv::json::Declared<qv::GitDiff> {};
QV_JSON_DECLARED(qv::GitDiff)

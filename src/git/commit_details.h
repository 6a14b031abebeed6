// One commit: its metadata, whole message and patch (optionally limited to
// one path), from one `git show` run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/detection.h"
#include "json/codec_fwd.h"

namespace qv {

struct GitCommitDetails {
  std::string hash;
  std::string short_hash;
  std::string author_name;
  std::string author_email;
  std::string authored_at;
  std::string committer_name;
  std::string committer_email;
  std::string committed_at;
  std::vector<std::string> parents;
  std::string subject;
  std::string body;
  std::string patch;
  bool truncated = false;
};

// The metadata's eleven NUL-ended fields, the byte 0x1E, then the patch. An
// answer of another shape is the generic internal error (its context logged).
GitCommitDetails parse_git_commit_details(std::string_view text, bool truncated);

// `hash`: 7 to 64 hexadecimal digits, given to git trimmed and in lower case.
GitCommitDetails load_git_commit_details(const GitContext& git, const Place& target,
                                         std::string_view workspace_folder, std::string_view hash,
                                         const std::optional<std::string>& relative_path);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitCommitDetails> : qv::json::Declared<qv::GitCommitDetails> {};
QV_JSON_DECLARED(qv::GitCommitDetails)

// One commit: its metadata, whole message and patch (optionally limited to
// one path), from one `git show` run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/detection.h"
#include "json/decode.h"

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
struct qv::json::Codec<qv::GitCommitDetails> : qv::json::Record<qv::GitCommitDetails> {
  static constexpr std::string_view name = "GitCommitDetails";
  static constexpr auto fields = std::tuple{qv::json::Field{"hash", &qv::GitCommitDetails::hash},
                                            qv::json::Field{"shortHash", &qv::GitCommitDetails::short_hash},
                                            qv::json::Field{"authorName", &qv::GitCommitDetails::author_name},
                                            qv::json::Field{"authorEmail", &qv::GitCommitDetails::author_email},
                                            qv::json::Field{"authoredAt", &qv::GitCommitDetails::authored_at},
                                            qv::json::Field{"committerName", &qv::GitCommitDetails::committer_name},
                                            qv::json::Field{"committerEmail", &qv::GitCommitDetails::committer_email},
                                            qv::json::Field{"committedAt", &qv::GitCommitDetails::committed_at},
                                            qv::json::Field{"parents", &qv::GitCommitDetails::parents},
                                            qv::json::Field{"subject", &qv::GitCommitDetails::subject},
                                            qv::json::Field{"body", &qv::GitCommitDetails::body},
                                            qv::json::Field{"patch", &qv::GitCommitDetails::patch},
                                            qv::json::Field{"truncated", &qv::GitCommitDetails::truncated}};
};

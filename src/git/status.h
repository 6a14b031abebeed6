// The status snapshot of a repository, from `git status --porcelain=v2
// --branch -z`, and the small splitters several git parsers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/executor.h"
#include "json/decode.h"

namespace qv {

struct GitStatusFile {
  std::string path;
  std::string relative_path;
  std::optional<std::string> old_relative_path;
  std::string status;
  bool staged = false;
  bool unstaged = false;
  bool conflicted = false;
  bool untracked = false;
  bool ignored = false;
  bool submodule = false;
  bool exists = false;
};

struct GitIdentity {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

struct GitStatusPerformance {
  std::uint64_t total_ms = 0;
  std::uint64_t discovery_ms = 0;
  std::uint64_t status_ms = 0;
  std::uint64_t metadata_ms = 0;
  std::uint32_t command_count = 0;
};

struct GitStatusSnapshot {
  std::uint64_t generation = 0;
  std::uint64_t generated_at_ms = 0;
  bool repository = false;
  std::optional<std::string> root;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::uint32_t stash_count = 0;
  std::vector<GitStatusFile> files;
  std::vector<GitRemote> remotes;
  GitIdentity identity;
  std::string git_version;
  bool output_truncated = false;
  GitStatusPerformance performance;
};

// Milliseconds since the Unix epoch on the wall clock; 0 before it.
std::uint64_t git_wall_clock_ms();

// Branch facts and file entries of the porcelain output; root and paths come
// from the executor. Unrecognised or malformed records are skipped. The
// generation is left 0: the caller numbers the snapshots it hands out.
GitStatusSnapshot parse_porcelain_v2_status(const GitExecutor& executor, std::string_view stdout_bytes);

// The pieces between NUL bytes, including the (possibly empty) last one.
std::vector<std::string_view> split_nul_records(std::string_view bytes);
// At most `n` pieces split at single blanks; the last holds the rest.
std::vector<std::string_view> split_git_fields_n(std::string_view text, std::size_t n);
// The non-empty pieces between runs of Unicode whitespace.
std::vector<std::string_view> split_git_fields(std::string_view text);
// The same pieces as texts of their own.
std::vector<std::string> split_owned_git_fields(std::string_view text);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitStatusFile> : qv::json::Record<qv::GitStatusFile> {
  static constexpr std::string_view name = "GitStatusFile";
  static constexpr auto fields = std::tuple{
      qv::json::Field{"path", &qv::GitStatusFile::path},
      qv::json::Field{"relativePath", &qv::GitStatusFile::relative_path},
      qv::json::Field{"oldRelativePath", &qv::GitStatusFile::old_relative_path},
      qv::json::Field{"status", &qv::GitStatusFile::status},
      qv::json::Field{"staged", &qv::GitStatusFile::staged},
      qv::json::Field{"unstaged", &qv::GitStatusFile::unstaged},
      qv::json::Field{"conflicted", &qv::GitStatusFile::conflicted},
      qv::json::Field{"untracked", &qv::GitStatusFile::untracked},
      qv::json::Field{"ignored", &qv::GitStatusFile::ignored},
      qv::json::Field{"submodule", &qv::GitStatusFile::submodule},
      qv::json::Field{"exists", &qv::GitStatusFile::exists}};
};

template <>
struct qv::json::Codec<qv::GitIdentity> : qv::json::Record<qv::GitIdentity> {
  static constexpr std::string_view name = "GitIdentity";
  static constexpr auto fields = std::tuple{qv::json::Field{"name", &qv::GitIdentity::name},
                                            qv::json::Field{"email", &qv::GitIdentity::email}};
};

template <>
struct qv::json::Codec<qv::GitStatusPerformance> : qv::json::Record<qv::GitStatusPerformance> {
  static constexpr std::string_view name = "GitStatusPerformance";
  static constexpr auto fields = std::tuple{
      qv::json::Field{"totalMs", &qv::GitStatusPerformance::total_ms},
      qv::json::Field{"discoveryMs", &qv::GitStatusPerformance::discovery_ms},
      qv::json::Field{"statusMs", &qv::GitStatusPerformance::status_ms},
      qv::json::Field{"metadataMs", &qv::GitStatusPerformance::metadata_ms},
      qv::json::Field{"commandCount", &qv::GitStatusPerformance::command_count}};
};

template <>
struct qv::json::Codec<qv::GitStatusSnapshot> : qv::json::Record<qv::GitStatusSnapshot> {
  static constexpr std::string_view name = "GitStatusSnapshot";
  static constexpr auto fields = std::tuple{
      qv::json::Field{"generation", &qv::GitStatusSnapshot::generation},
      qv::json::Field{"generatedAtMs", &qv::GitStatusSnapshot::generated_at_ms},
      qv::json::Field{"repository", &qv::GitStatusSnapshot::repository},
      qv::json::Field{"root", &qv::GitStatusSnapshot::root},
      qv::json::Field{"branch", &qv::GitStatusSnapshot::branch},
      qv::json::Field{"head", &qv::GitStatusSnapshot::head},
      qv::json::Field{"upstream", &qv::GitStatusSnapshot::upstream},
      qv::json::Field{"ahead", &qv::GitStatusSnapshot::ahead},
      qv::json::Field{"behind", &qv::GitStatusSnapshot::behind},
      qv::json::Field{"stashCount", &qv::GitStatusSnapshot::stash_count},
      qv::json::Field{"files", &qv::GitStatusSnapshot::files},
      qv::json::Field{"remotes", &qv::GitStatusSnapshot::remotes},
      qv::json::Field{"identity", &qv::GitStatusSnapshot::identity},
      qv::json::Field{"gitVersion", &qv::GitStatusSnapshot::git_version},
      qv::json::Field{"outputTruncated", &qv::GitStatusSnapshot::output_truncated},
      qv::json::Field{"performance", &qv::GitStatusSnapshot::performance}};
};

// The status snapshot of a repository, from `git status --porcelain=v2
// --branch -z`, and the small splitters several git parsers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/executor.h"
#include "json/codec_fwd.h"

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
struct qv::json::Codec<qv::GitStatusFile> : qv::json::DeclaredText<qv::GitStatusFile> {};
QV_JSON_DECLARED_TEXT(qv::GitStatusFile)

template <>
struct qv::json::Codec<qv::GitIdentity> : qv::json::DeclaredText<qv::GitIdentity> {};
QV_JSON_DECLARED_TEXT(qv::GitIdentity)

template <>
struct qv::json::Codec<qv::GitStatusPerformance> : qv::json::DeclaredText<qv::GitStatusPerformance> {};
QV_JSON_DECLARED_TEXT(qv::GitStatusPerformance)

template <>
struct qv::json::Codec<qv::GitStatusSnapshot> : qv::json::DeclaredText<qv::GitStatusSnapshot> {};
QV_JSON_DECLARED_TEXT(qv::GitStatusSnapshot)

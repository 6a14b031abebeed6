// The status snapshot of a repository, from `git status --porcelain=v2
// --branch -z`, and the small splitters several git parsers share.
#pragma once

#include <cstdint>
#include <functional>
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

// One entry record of the porcelain output as the parser reads it: what a
// GitStatusFile holds but the joined path. The texts point into the output
// (or into the reader's repaired copy of a record that was not UTF-8) and
// are valid only while the entry is handed over.
struct GitStatusEntry {
  std::string_view relative_path;
  std::optional<std::string_view> old_relative_path;
  std::string_view status;
  bool staged = false;
  bool unstaged = false;
  bool conflicted = false;
  bool untracked = false;
  bool ignored = false;
  bool submodule = false;
  bool exists = false;
};

// Reads porcelain output record by record, also while git is still writing
// it: the branch facts go into `facts` (a later header replaces an earlier
// one), each entry to `on_entry`, in output order. Unrecognised or malformed
// records are skipped.
class PorcelainStatusReader {
 public:
  PorcelainStatusReader(GitStatusSnapshot& facts, std::function<void(const GitStatusEntry&)> on_entry);

  // `output` is all of the output so far; what earlier calls were given is
  // a prefix of it. Reads the records it completes: those ended by a NUL
  // (a rename's record once its source record is complete as well).
  void read(std::string_view output);
  // The same for the whole output: the rest is read too, the piece after
  // the last NUL (a record cut short, or the empty piece) included.
  void finish(std::string_view output);

 private:
  void read_records(std::string_view output, bool whole);

  GitStatusSnapshot& facts_;
  std::function<void(const GitStatusEntry&)> on_entry_;
  // Where the first record not yet read starts.
  std::size_t next_ = 0;
  std::string repaired_;
  std::string repaired_old_;
};

// The "files" array of the status answer as text, written entry by entry
// while git's output is read: the bytes the snapshot's codec writes for the
// same entries, without a record made for each of thousands.
class GitStatusFilesText {
 public:
  GitStatusFilesText();

  // Paths are joined as `executor` joins them; before this no entry comes.
  void begin(const GitExecutor& executor);
  void add(const GitStatusEntry& entry);
  // Makes room ahead for the entries of `output_bytes` of git's output.
  void expect(std::size_t output_bytes);
  // The array's text, from "[" to "]"; nothing is left behind.
  std::vector<std::uint8_t> take();

 private:
  // Room for `bytes` more after what is written.
  char* room(std::size_t bytes);
  // The text of `text` inside a JSON string: itself when nothing needs an
  // escape, else laid out in `scratch`.
  static std::string_view escaped(std::string_view text, std::string& scratch);

  const GitExecutor* executor_ = nullptr;
  // The escaped text that joining puts before every relative path; none
  // when the executor joins some other way.
  std::optional<std::string> prefix_;
  std::vector<std::uint8_t> text_;
  std::size_t used_ = 0;
  bool first_ = true;
  std::string path_scratch_;
  std::string joined_;
  std::string relative_scratch_;
  std::string old_scratch_;
  std::string status_scratch_;
  // The text after the old path for the status and flags (a bit each, in
  // the order of their keys) of the entry that laid it out.
  std::string tail_;
  std::string tail_status_;
  std::optional<unsigned> tail_flags_;
};

// The entry as the snapshot keeps it, its path joined by `executor`.
GitStatusFile git_status_file(const GitExecutor& executor, const GitStatusEntry& entry);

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

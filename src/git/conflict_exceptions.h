// The conflict-marker findings the user allowed, one exact marker line of
// one exact version of one staged file each, kept in memory and mirrored to
// "git_conflict_exceptions.json" in the data folder. An allowance lapses as
// soon as its file changes (the fingerprint covers every byte), and the next
// check of the repository drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "git/conflict_markers.h"
#include "json/codec_fwd.h"
#include "runtime/sync.h"

namespace qv {

struct StoredMarkerException {
  // The repository root as its executor's root() gives it.
  std::string repository_root;
  std::string relative_path;
  std::uint64_t line = 0;
  std::string fingerprint;
};

class ConflictExceptionStore {
 public:
  // The list keeps at most this many entries after an insertion.
  static constexpr std::size_t kCapacity = 500;

  ConflictExceptionStore(std::filesystem::path path, std::vector<StoredMarkerException> entries)
      : path_(std::move(path)), entries_("lock de exceções de conflito envenenado", std::move(entries)) {}

  const std::filesystem::path& path() const { return path_; }
  Guarded<std::vector<StoredMarkerException>>& entries() { return entries_; }

 private:
  std::filesystem::path path_;
  Guarded<std::vector<StoredMarkerException>> entries_;
};

// What the exceptions leave of a check: the verdict and its sentence.
struct ConflictVerdict {
  bool allowed = false;
  std::string summary;
};

// Reads the store of the data folder. A missing file is an empty store; a
// file that does not hold a valid list is moved aside under a new name (with
// a warning that names the file only) and the store starts empty; a file
// that cannot be read at all is the internal error.
std::shared_ptr<ConflictExceptionStore> load_conflict_exceptions(const std::filesystem::path& data_dir);

// Allows one finding: replaces an entry of the same root, path and line,
// appends the new one, keeps the newest kCapacity entries and saves.
void add_conflict_exception(ConflictExceptionStore& store, std::string root, GitMarkerFinding finding);

// Drops the root's entries that match none of `markers`, removes from
// `markers` the findings an entry covers, saves when the list shrank, and
// states the verdict for `conflicts` unmerged paths and the findings left.
ConflictVerdict filter_conflict_exceptions(ConflictExceptionStore& store, const std::string& root,
                                           std::size_t conflicts, std::vector<GitMarkerFinding>& markers);

// Writes the list as the store file: through the ".tmp" companion, flushed,
// renamed over the old file in one step, the folder flushed.
void save_conflict_exceptions(const std::filesystem::path& path, const std::vector<StoredMarkerException>& entries);

// "Não é possível criar o commit: existem {}." naming the unmerged files and
// the marker findings that are not zero.
std::string commit_block_message(std::size_t conflicts, std::size_t markers);

}  // namespace qv

template <>
struct qv::json::Codec<qv::StoredMarkerException> : qv::json::Declared<qv::StoredMarkerException> {};
QV_JSON_DECLARED(qv::StoredMarkerException)

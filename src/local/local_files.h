// Reading and saving the user's text files under an authorised root: whole
// reads with their content hash, conflict-checked atomic saves in the file's
// own encoding, and all-or-nothing saves of several files.
//
// Content hash: SHA-256 of the bytes on disk (byte-order mark included) as 64
// lower-case hexadecimal digits. Every operation blocks and throws AppError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec_fwd.h"
#include "local/local_registry.h"
#include "runtime/unique_fd.h"
#include "runtime/working_file.h"
#include "text_encoding/text_encoding.h"

namespace qv {

class KeyedLocks;

inline constexpr std::uint64_t kLocalTextReadLimit = 5'242'880;     // 5 MiB
inline constexpr std::uint64_t kLocalBinaryReadLimit = 26'214'400;  // 25 MiB

struct LocalTextFile {
  std::string path;  // display form of the canonical path
  std::string content;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::string content_hash;
  TextEncoding encoding = TextEncoding::Utf8;  // not part of the JSON form
};

struct LocalBinaryFile {
  std::string path;
  std::string content_base64;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::string content_hash;
};

struct LocalWriteResult {
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::string content_hash;
};

// One entry of a multi-file save, as the UI sends it.
struct FileTransactionWrite {
  std::string path;
  std::string content;
  std::string expected_hash;
  bool allow_empty_overwrite = false;
};

struct TransactionWriteResult {
  std::string path;  // as the UI sent it
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::string content_hash;
};

inline constexpr std::size_t kMaxTransactionWrites = 32;
inline constexpr std::size_t kMaxTransactionPathBytes = 4096;
inline constexpr std::uint64_t kMaxTransactionContentBytes = 8'388'608;

// ---- reads -----------------------------------------------------------------

// Text read of a file of at most 5 MiB inside the root.
LocalTextFile load_local_text_file(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path);
// Raw read of a file of at most 25 MiB, as Base64.
LocalBinaryFile load_local_binary_file(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path);

// The names other areas use for the text read.
inline LocalTextFile read_local_text_file(AuthorizedLocalRoots& registry, std::string_view root,
                                          std::string_view path) {
  return load_local_text_file(registry, root, path);
}
inline LocalTextFile read_authorized_local_text(AuthorizedLocalRoots& registry, std::string_view root,
                                                std::string_view path) {
  return load_local_text_file(registry, root, path);
}

// ---- saves -----------------------------------------------------------------

// Saves `content` over an existing file whose current content hash must equal
// `expected_hash`; refuses to empty a non-empty file unless allowed; keeps the
// file's encoding and byte-order mark; replaces it atomically. Saves of the
// same file run one at a time under its lock in `saves`.
LocalWriteResult save_local_file_checked(AuthorizedLocalRoots& registry, KeyedLocks& saves, std::string_view root,
                                         std::string_view path, std::string_view content,
                                         bool allow_empty_overwrite, std::string_view expected_hash);

// The checks of a multi-file save (also used for the SFTP one): count, paths,
// hashes, duplicates and total size. Throws the first failure.
void validate_write_transaction(const std::vector<FileTransactionWrite>& writes);

// Stages every file beside its target, then moves them all into place,
// restoring the previous versions if any step fails.
std::vector<TransactionWriteResult> write_local_files_transaction(AuthorizedLocalRoots& registry, KeyedLocks& saves,
                                                                  std::string_view root,
                                                                  const std::vector<FileTransactionWrite>& writes);

// ---- atomic writer ---------------------------------------------------------

// A temporary file ".<name>.<6 random letters or digits>" beside the target:
// a WorkingFile, so readable by its owner alone until its content is complete.
// Dropping it unfinished removes the temporary file. Failures throw
// std::system_error carrying the errno.
class AtomicLocalFile {
 public:
  AtomicLocalFile(AtomicLocalFile&& other) noexcept = default;
  AtomicLocalFile& operator=(AtomicLocalFile&&) = delete;
  ~AtomicLocalFile() = default;

  void write(std::string_view bytes);
  // The permission bits the file gets once complete, so that a replaced file
  // keeps its own (a private file stays private, a script stays executable);
  // without them, a new file's (0666 less the umask).
  void set_permissions(unsigned mode) { file_.set_final_mode(static_cast<mode_t>(mode)); }
  const std::filesystem::path& temp_path() const { return temp_path_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  friend AtomicLocalFile open_atomic_local_file(const std::filesystem::path& target);
  friend void flush_and_rename_local_file(AtomicLocalFile&& file);
  AtomicLocalFile() = default;

  std::filesystem::path target_;
  std::filesystem::path temp_path_;
  std::string target_name_;
  UniqueFd dir_;      // the target's folder; outlives `file_`, which works in it
  WorkingFile file_;
};

// `target` is a canonical path; its folder is opened once and checked to be
// that folder, and both the creation and the rename happen inside it.
AtomicLocalFile open_atomic_local_file(const std::filesystem::path& target);
// Flushes the data to the disk, renames the temporary file over the target and
// syncs the folder. After a failure the temporary file is removed.
void flush_and_rename_local_file(AtomicLocalFile&& file);

inline AtomicLocalFile open_local_temp_file(const std::filesystem::path& target) {
  return open_atomic_local_file(target);
}

}  // namespace qv

template <>
struct qv::json::Codec<qv::LocalTextFile> : qv::json::Declared<qv::LocalTextFile> {};
QV_JSON_DECLARED(qv::LocalTextFile)

template <>
struct qv::json::Codec<qv::LocalBinaryFile> : qv::json::Declared<qv::LocalBinaryFile> {};
QV_JSON_DECLARED(qv::LocalBinaryFile)

template <>
struct qv::json::Codec<qv::LocalWriteResult> : qv::json::Declared<qv::LocalWriteResult> {};
QV_JSON_DECLARED(qv::LocalWriteResult)

template <>
struct qv::json::Codec<qv::FileTransactionWrite> : qv::json::Declared<qv::FileTransactionWrite> {};
QV_JSON_DECLARED(qv::FileTransactionWrite)

template <>
struct qv::json::Codec<qv::TransactionWriteResult> : qv::json::Declared<qv::TransactionWriteResult> {};
QV_JSON_DECLARED(qv::TransactionWriteResult)

#include "local/local_files.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "json/declared_forms.h"
#include "local/fs_util.h"
#include "runtime/fd_io.h"
#include "runtime/keyed_locks.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv {
namespace fs = std::filesystem;
using namespace local_detail;

namespace {

[[noreturn]] void throw_errno(Errno error) { throw std::system_error(error, std::system_category()); }

Errno error_of(const std::system_error& failure) { return failure.code().value(); }

}  // namespace

// ---- reads -------------------------------------------------------------------------

LocalTextFile load_local_text_file(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path) {
  Resolved resolved = resolve_open(registry, root, path);
  LocalFileContents contents = read_opened_file(resolved.entry.fd.get(), path, kLocalTextReadLimit);
  LocalTextFile out;
  out.content_hash = text::sha256_hex(contents.bytes);
  DecodedText decoded = decode_text_bytes(contents.bytes);
  out.content = std::move(decoded.text);
  out.encoding = decoded.encoding;
  out.path = display_local_path(resolved.entry.path);
  out.modified_at = local_timestamp_text(contents.metadata.modified);
  out.size = contents.metadata.size;
  return out;
}

LocalBinaryFile load_local_binary_file(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path) {
  Resolved resolved = resolve_open(registry, root, path);
  LocalFileContents contents = read_opened_file(resolved.entry.fd.get(), path, kLocalBinaryReadLimit);
  LocalBinaryFile out;
  out.path = display_local_path(resolved.entry.path);
  out.content_base64 = text::base64_encode(contents.bytes);
  out.modified_at = local_timestamp_text(contents.metadata.modified);
  out.size = contents.metadata.size;
  out.content_hash = text::sha256_hex(contents.bytes);
  return out;
}

// ---- single-file save ----------------------------------------------------------------

LocalWriteResult save_local_file_checked(AuthorizedLocalRoots& registry, KeyedLocks& saves, std::string_view root,
                                         std::string_view path, std::string_view content,
                                         bool allow_empty_overwrite, std::string_view expected_hash) {
  Resolved resolved = resolve_open(registry, root, path);
  const fs::path& target = resolved.entry.path;
  const KeyedLocks::Held locked = saves.lock(target.native());
  // Opened again under the lock: a save that finished meanwhile has put a new
  // file in place of the one resolved.
  UniqueFd current_fd;
  if (const Errno error = open_exact(target, O_PATH | O_NOFOLLOW, current_fd)) throw map_errno(error, path);

  // The caller's hash came from a read of at most the text limit, so a larger
  // file cannot be the one it read; it is not loaded whole.
  LocalFileContents current = read_opened_file(current_fd.get(), path, kLocalTextReadLimit);
  if (text::sha256_hex(current.bytes) != expected_hash) throw file_changed_error(path);
  if (content.empty() && !allow_empty_overwrite && current.metadata.size != 0) throw would_empty_file_error(path);

  const std::string bytes = encode_text_bytes(current.bytes, content);
  try {
    AtomicLocalFile file = open_atomic_local_file(target);
    file.set_permissions(current.metadata.mode & 07777);
    file.write(bytes);
    flush_and_rename_local_file(std::move(file));
  } catch (const std::system_error& failure) {
    throw map_errno(error_of(failure), path);
  }

  struct stat st;
  if (::stat(target.c_str(), &st) != 0) throw map_local_io_error(errno, path);
  LocalWriteResult out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified_at = timestamp_of(st);
  out.content_hash = text::sha256_hex(bytes);
  return out;
}

// ---- atomic writer ---------------------------------------------------------------------

void AtomicLocalFile::write(std::string_view bytes) {
  if (const Errno error = write_all_fd(file_.fd(), bytes)) throw_errno(error);
}

AtomicLocalFile open_atomic_local_file(const fs::path& target) {
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().string();
  if (folder.empty() || name.empty() || name == "." || name == "..") throw_errno(EINVAL);
  AtomicLocalFile file;
  if (const Errno error = open_exact(folder, O_PATH | O_DIRECTORY, file.dir_)) throw_errno(error);
  for (;;) {
    std::string temp_name = "." + name + "." + random_alnum(6);
    if (const int error = file.file_.create_at(file.dir_.get(), temp_name); error != 0) {
      if (error == EEXIST || error == EINTR) continue;
      throw_errno(error);
    }
    file.target_ = target;
    file.temp_path_ = folder / temp_name;
    file.target_name_ = name;
    return file;
  }
}

void flush_and_rename_local_file(AtomicLocalFile&& file) {
  AtomicLocalFile owned(std::move(file));
  if (!owned.file_.created()) return;
  // On failure the working file goes with `owned`, which removes it.
  if (const int error = owned.file_.place(owned.target_name_)) throw_errno(error);
  // Make the rename itself durable; a folder that cannot be opened for this
  // still holds the new file, so that is not a failure of the save.
  UniqueFd dir;
  if (reopen(owned.dir_.get(), O_RDONLY | O_DIRECTORY, dir) == 0) ::fsync(dir.get());
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::LocalTextFile> {
  using Form = Record<qv::LocalTextFile, JsonForm>;
  static constexpr std::string_view name = "LocalTextFile";
  static constexpr auto fields =
      std::tuple{Field{"path", &LocalTextFile::path}, Field{"content", &LocalTextFile::content},
                 Field{"size", &LocalTextFile::size}, Field{"modifiedAt", &LocalTextFile::modified_at},
                 Field{"contentHash", &LocalTextFile::content_hash}};
};

template <>
struct JsonForm<qv::LocalBinaryFile> {
  using Form = Record<qv::LocalBinaryFile, JsonForm>;
  static constexpr std::string_view name = "LocalBinaryFile";
  static constexpr auto fields =
      std::tuple{Field{"path", &LocalBinaryFile::path}, Field{"contentBase64", &LocalBinaryFile::content_base64},
                 Field{"size", &LocalBinaryFile::size}, Field{"modifiedAt", &LocalBinaryFile::modified_at},
                 Field{"contentHash", &LocalBinaryFile::content_hash}};
};

template <>
struct JsonForm<qv::LocalWriteResult> {
  using Form = Record<qv::LocalWriteResult, JsonForm>;
  static constexpr std::string_view name = "LocalWriteResult";
  static constexpr auto fields =
      std::tuple{Field{"size", &LocalWriteResult::size}, Field{"modifiedAt", &LocalWriteResult::modified_at},
                 Field{"contentHash", &LocalWriteResult::content_hash}};
};

template <>
struct JsonForm<qv::FileTransactionWrite> {
  using Form = Record<qv::FileTransactionWrite, JsonForm>;
  static constexpr std::string_view name = "FileTransactionWrite";
  static constexpr auto fields =
      std::tuple{Field{"path", &FileTransactionWrite::path}, Field{"content", &FileTransactionWrite::content},
                 Field{"expectedHash", &FileTransactionWrite::expected_hash},
                 Field{"allowEmptyOverwrite", &FileTransactionWrite::allow_empty_overwrite, kDefaulted}};
};

template <>
struct JsonForm<qv::TransactionWriteResult> {
  using Form = Record<qv::TransactionWriteResult, JsonForm>;
  static constexpr std::string_view name = "TransactionWriteResult";
  static constexpr auto fields =
      std::tuple{Field{"path", &TransactionWriteResult::path}, Field{"size", &TransactionWriteResult::size},
                 Field{"modifiedAt", &TransactionWriteResult::modified_at},
                 Field{"contentHash", &TransactionWriteResult::content_hash}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::LocalTextFile)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::LocalBinaryFile)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::LocalWriteResult)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::FileTransactionWrite)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::TransactionWriteResult)

}  // namespace qv::json

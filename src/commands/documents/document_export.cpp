#include "commands/documents/document_export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "commands/documents/docx_package.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "local/local_files.h"
#include "runtime/fd_io.h"
#include "runtime/keyed_locks.h"
#include "runtime/pooled_sha256.h"
#include "runtime/unique_fd.h"
#include "sftp/reads.h"
#include "sftp/remote_values.h"
#include "sftp/save.h"
#include "ssh/sftp_client.h"
#include "text/digest.h"

namespace qv::documents {

namespace fs = std::filesystem;

namespace {

// The current target, whole, for the conflict check. Any failure is the
// internal error: only an existing, readable file can match a hash.
std::string read_current_target(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw internal_error(fmt::format("ler destino da exportação: {}", std::strerror(errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw internal_error(fmt::format("ler destino: {}", std::strerror(errno)));
  // A folder, FIFO or device is not a file the editor read.
  if (!S_ISREG(st.st_mode)) throw internal_error("o destino da exportação não é um arquivo regular");
  std::string bytes;
  if (const int error = read_whole_fd(fd.get(), bytes, UINT64_MAX, static_cast<std::size_t>(st.st_size))) {
    throw internal_error(fmt::format("ler destino da exportação: {}", std::strerror(error)));
  }
  return bytes;
}

}  // namespace

DocumentExportResult export_docx_local(std::string_view path_text, std::string content_base64,
                                       const std::optional<std::string>& expected_hash) {
  check_docx_target_path(path_text);
  if (!path_text.starts_with('/')) throw validation_error("O destino local deve ser um caminho absoluto.");
  const fs::path path(path_text);
  const fs::path parent = path.parent_path();
  const fs::path name = path.filename();
  if (parent.empty() || name.empty() || name == "." || name == "..") {
    throw validation_error("O destino local não possui uma pasta válida.");
  }
  struct stat parent_status;
  if (::stat(parent.c_str(), &parent_status) != 0 || !S_ISDIR(parent_status.st_mode)) {
    throw validation_error("A pasta de destino não existe.");
  }

  const std::string bytes = validate_docx_package(std::move(content_base64));
  if (expected_hash) check_unchanged_since_open(path_text, read_current_target(path.native()), *expected_hash);

  // The hash is taken on a pool thread while the bytes are written.
  PooledSha256 hash;
  hash.update(bytes);
  try {
    // The temporary file is made inside the folder the parent resolves to,
    // and the rename lands there too.
    const fs::path target = fs::canonical(parent) / name;
    AtomicLocalFile file = open_local_temp_file(target);
    struct stat current;
    if (::lstat(target.c_str(), &current) == 0 && S_ISREG(current.st_mode)) file.set_permissions(current.st_mode & 07777);
    file.write(bytes);
    flush_and_rename_local_file(std::move(file));
  } catch (const std::system_error& failure) {
    throw app_error_from_io(failure.code());
  }
  return DocumentExportResult{bytes.size(), hash.finish_hex()};
}

DocumentExportResult export_docx_remote(SftpClient& client, KeyedLocks& saves, const std::string& path,
                                        std::string content_base64,
                                        const std::optional<std::string>& expected_hash) {
  check_docx_target_path(path);
  const std::string bytes = validate_docx_package(std::move(content_base64));

  // One export or save of a path at a time, from the check to the rename.
  const KeyedLocks::Held held = saves.lock(path);
  if (expected_hash) {
    const auto [current, reported_size] = sftp_read_binary_file_bytes(client, path);
    check_unchanged_since_open(path, current, *expected_hash);
  }
  std::optional<std::uint32_t> mode;
  try {
    const SftpAttributes existing = client.stat(path);
    if (existing.permissions && !is_folder_attributes(existing)) mode = *existing.permissions & 07777;
  } catch (const SftpError&) {
    // No file yet (or none visible): the server's defaults apply.
  }
  PooledSha256 hash;
  hash.update(bytes);
  const TempWriteOutcome outcome = replace_keeping_mode(client, path, bytes, mode);
  return DocumentExportResult{outcome.attributes.size.value_or(bytes.size()), hash.finish_hex()};
}

}  // namespace qv::documents

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::documents::DocumentExportResult> {
  using Form = Record<qv::documents::DocumentExportResult, JsonForm>;
  using Result = qv::documents::DocumentExportResult;
  static constexpr std::string_view name = "DocumentExportResult";
  static constexpr auto fields = std::tuple{Field{"size", &Result::size}, Field{"contentHash", &Result::content_hash}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::documents::DocumentExportResult)

}  // namespace qv::json

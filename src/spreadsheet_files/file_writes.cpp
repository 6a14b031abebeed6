#include "spreadsheet_files/file_writes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <system_error>

#include "errors/app_error.h"
#include "json/declared_forms.h"
#include "local/fs_util.h"
#include "local/local_files.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "runtime/keyed_locks.h"
#include "sftp/errors.h"
#include "sftp/reads.h"
#include "sftp/remote_values.h"
#include "sftp/save.h"
#include "spreadsheet/edit/save.h"
#include "spreadsheet/read/read.h"

namespace qv {
namespace {

using namespace local_detail;

constexpr std::uint64_t kUncapped = std::numeric_limits<std::uint64_t>::max();

void check_unchanged(std::string_view content, std::string_view expected_hash) {
  if (auto conflict = make_spreadsheet_conflict_error(content, expected_hash)) throw std::move(*conflict);
}

int error_of(const std::system_error& failure) { return failure.code().value(); }

}  // namespace

SpreadsheetWriteResult write_local_spreadsheet(AuthorizedLocalRoots& roots, KeyedLocks& saves, std::string_view root,
                                               std::string_view path, std::string_view expected_hash,
                                               const SpreadsheetPatches& patches,
                                               const SpreadsheetSaveHook& before_last_check) {
  Resolved resolved = resolve_open(roots, root, path);
  const std::filesystem::path& target = resolved.entry.path;
  const KeyedLocks::Held locked = saves.lock(target.native());
  LocalFileContents current = read_opened_file(resolved.entry.fd.get(), path, kSpreadsheetReadLimit);
  const unsigned mode = current.metadata.mode & 07777;
  SpreadsheetSave saved = save_spreadsheet_changes(path, std::move(current.bytes), expected_hash, patches);
  if (before_last_check) before_last_check();

  // The file as it is now, whatever its size: only its hash matters.
  UniqueFd fresh_fd;
  if (const Errno error = open_exact(target, O_PATH | O_NOFOLLOW, fresh_fd)) {
    if (error == ENOENT || error == ENOTDIR) throw not_found_error(path);
    if (error == EACCES || error == EPERM) throw permission_denied_error(path);
    throw map_errno(error, path);
  }
  check_unchanged(read_opened_file(fresh_fd.get(), path, kUncapped).bytes, expected_hash);

  try {
    AtomicLocalFile file = open_local_temp_file(target);
    file.set_permissions(mode);
    file.write(saved.content);
    flush_and_rename_local_file(std::move(file));
  } catch (const std::system_error& failure) {
    throw map_local_io_error(error_of(failure), path);
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) throw map_local_io_error(errno, path);
  SpreadsheetWriteResult out;
  out.preview = std::move(saved.view);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified_at = timestamp_of(st);
  return out;
}

SpreadsheetWriteResult write_remote_spreadsheet(SftpClient& client, KeyedLocks& saves, const std::string& path,
                                                std::string_view expected_hash, const SpreadsheetPatches& patches,
                                                const SpreadsheetSaveHook& before_last_check) {
  const KeyedLocks::Held locked = saves.lock(path);
  std::string current = sftp_read_binary_file_bytes(client, path).first;
  SpreadsheetSave saved = save_spreadsheet_changes(path, std::move(current), expected_hash, patches);
  if (before_last_check) before_last_check();
  check_unchanged(sftp_read_binary_file_bytes(client, path).first, expected_hash);

  std::optional<std::uint32_t> wanted;
  try {
    const SftpAttributes attributes = client.stat(path);
    if (attributes.permissions) wanted = *attributes.permissions & 07777;
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  const TempWriteOutcome outcome = replace_keeping_mode(client, path, saved.content, wanted);
  SpreadsheetWriteResult out;
  out.preview = std::move(saved.view);
  out.size = outcome.attributes.size.value_or(saved.content.size());
  out.modified_at = format_remote_mtime(outcome.attributes.mtime);
  return out;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::SpreadsheetWriteResult> {
  using Form = Record<qv::SpreadsheetWriteResult, JsonForm>;
  static constexpr std::string_view name = "SpreadsheetWriteResult";
  static constexpr auto fields =
      std::tuple{Field{"preview", &SpreadsheetWriteResult::preview}, Field{"size", &SpreadsheetWriteResult::size},
                 Field{"modifiedAt", &SpreadsheetWriteResult::modified_at}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SpreadsheetWriteResult)

}  // namespace qv::json

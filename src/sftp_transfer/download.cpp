#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "runtime/working_file.h"
#include "sftp/errors.h"
#include "sftp/remote_values.h"
#include "sftp/tree_walk.h"
#include "sftp_transfer/local_io.h"
#include "sftp_transfer/transfers.h"
#include "ssh/sftp_client.h"
#include "text/local_path.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace {

using namespace transfer_detail;

// READ requests of one file kept outstanding together.
constexpr std::size_t kReadsInFlight = 32;
// Bytes of a download between two requests to start writing them to disk.
constexpr std::uint64_t kWriteBackStep = 8 << 20;

bool is_local_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A name from the server or the user that must stay one plain name below the
// local folder. Besides "..", a backslash and a drive designator, a "/" or a
// NUL byte would take the path somewhere else on this system.
bool usable_local_name(std::string_view name) {
  if (name == ".." || name.find('\\') != std::string_view::npos || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  const bool drive = name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
                     name[1] == ':';
  return !drive;
}

AppError invalid_local_target() { return validation_error("O caminho local de destino é inválido."); }

// Creates a local folder of a folder download, or accepts an existing one. A
// link in its place is refused: the download would write wherever it points.
void ensure_local_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int error = errno;
  if (error != EEXIST) throw io_errno_error(error);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw io_errno_error(errno);
  if (S_ISLNK(info.st_mode)) throw invalid_local_target();
  if (!S_ISDIR(info.st_mode)) throw io_errno_error(EEXIST);
}

void fsync_folder(const std::string& path) {
  Fd folder(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());  // best effort: the file itself is already durable
}

bool is_remote_link(const SftpAttributes& attributes) {
  return !is_folder_attributes(attributes) && attributes.permissions &&
         (*attributes.permissions & 0120000) == 0120000;
}

}  // namespace

std::vector<std::string> split_remote_path(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\\') != std::string::npos) {
    throw validation_error("O caminho remoto precisa ser absoluto.");
  }
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") throw validation_error("O caminho remoto contém uma navegação insegura.");
    segments.push_back(std::move(segment));
  }
  return segments;
}

std::filesystem::path map_remote_path_to_local(const std::string& remote_root, const std::string& remote_path,
                                               const std::filesystem::path& local_dir) {
  const std::vector<std::string> root = split_remote_path(remote_root);
  const std::vector<std::string> path = split_remote_path(remote_path);
  if (root.empty()) throw validation_error("Defina uma pasta remota como raiz antes de baixar o caminho.");
  if (path.size() <= root.size() || !std::equal(root.begin(), root.end(), path.begin())) {
    throw validation_error("O arquivo selecionado não pertence à raiz remota atual.");
  }
  std::filesystem::path local = local_dir;
  auto join = [&](const std::string& segment) {
    if (!usable_local_name(segment)) throw invalid_local_target();
    local /= segment;
  };
  join(root.back());
  for (std::size_t i = root.size(); i < path.size(); ++i) join(path[i]);
  return local;
}

namespace {

// A replaced file keeps its own mode. A new one takes, as sftp's get does,
// the remote file's permission bits under the umask, never wider than the
// remote's; bits the server did not tell count as the owner's alone.
mode_t downloaded_file_mode(const struct stat* replaced, std::optional<std::uint32_t> remote_permissions) {
  if (replaced) return replaced->st_mode & 07777;
  const mode_t remote = remote_permissions ? static_cast<mode_t>(*remote_permissions & 0777) : 0600;
  return remote & ~process_umask();
}

}  // namespace

void download_remote_path(SftpClient& client, const std::string& remote_path, const std::string& local_path,
                          TransferRecord& record) {
  const text::LocalPathParts parts = text::split_local_path(local_path);
  if (!parts.parent) throw validation_error("Escolha um destino local válido.");
  if (!is_local_folder(*parts.parent)) throw validation_error("A pasta local de destino não existe.");
  if (!parts.name || !text::is_valid_utf8(*parts.name)) {
    throw validation_error("O nome do arquivo de destino é inválido.");
  }
  const std::string target = text::join_local_path(*parts.parent, *parts.name);
  // Renaming over a folder would move the user's folder aside; refuse it.
  struct stat existing {};
  const bool replaces = ::lstat(target.c_str(), &existing) == 0;
  if (replaces && S_ISDIR(existing.st_mode)) throw validation_error("O destino local é uma pasta.");
  const std::string temp_path =
      text::join_local_path(*parts.parent, fmt::format(".{}.quorvalent-{}", *parts.name, text::new_uuid_v4()));

  // A file cancelled while it waited for its turn is never opened.
  if (auto canceled = transfer_canceled_error(record)) throw *canceled;
  // A FIFO or device is refused before its OPEN, which the server would hold
  // (and every later request with it) until someone writes to it. The cancel
  // wakes any other request the server holds. Nothing is written remotely: a
  // failed close leaves the download's own outcome standing.
  const SftpCall call{kNoDeadline, &record.cancel_token()};
  std::optional<ScopedSftpHandle> remote;
  try {
    remote.emplace(client, client.open_for_reading(remote_path, call));
  } catch (const SftpError& error) {
    throw map_sftp_error(error, remote_path);
  }

  // The temporary name is ours alone, never a link or a file someone placed
  // there.
  WorkingFile temp;
  if (const int error = temp.create(temp_path); error != 0) throw io_errno_error(error);

  std::uint64_t transferred = 0;
  std::uint64_t written_back = 0;
  SftpAttributes remote_attributes;
  try {
    client.read_pipelined(remote->get(), 0, kTransferPiece, kReadsInFlight, [&](std::string_view data) {
      if (auto canceled = transfer_canceled_error(record)) throw *canceled;
      write_local_bytes(temp.fd(), data);
      transferred += data.size();
      // Starts the disk write-back of what has arrived while the rest is
      // still on the way, so the final fsync finds little left to write.
      if (transferred - written_back >= kWriteBackStep) {
        ::sync_file_range(temp.fd(), static_cast<off_t>(written_back), static_cast<off_t>(transferred - written_back),
                          SYNC_FILE_RANGE_WRITE);
        written_back = transferred;
      }
      report_transfer_progress(record, transferred);
      return true;
    }, call, &remote_attributes);
  } catch (const SftpError& error) {
    throw sftp_io_error(error);
  }
  // The check before the read that meets the end of the file.
  if (auto canceled = transfer_canceled_error(record)) throw *canceled;

  temp.set_final_mode(downloaded_file_mode(replaces && S_ISREG(existing.st_mode) ? &existing : nullptr,
                                            remote_attributes.permissions));
  if (const int error = temp.place(target, WorkingFile::Flush::ToDisk); error != 0) throw io_errno_error(error);
  fsync_folder(*parts.parent);
}

void download_file_with_transfer(const TransferOwner& owner,
                                 const std::shared_ptr<SftpClient>& session, const std::string& remote_path,
                                 const std::string& local_path) {
  const text::LocalPathParts parts = text::split_local_path(local_path);
  if (!parts.name || !text::is_valid_utf8(*parts.name)) {
    throw validation_error("O nome do arquivo de destino é inválido.");
  }
  refuse_unsendable_path(remote_path);
  std::optional<std::uint64_t> total;
  try {
    total = session->stat(remote_path).size;
  } catch (const SftpError&) {
    // The size is only for the progress display.
  }
  auto record = new_transfer_record(owner, TransferDirection::Download, *parts.name, total,
                                    remote_path, local_path);
  try {
    download_remote_path(*session, remote_path, local_path, *record);
  } catch (const AppError& error) {
    throw end_failed_transfer(*record, error);
  } catch (const std::exception& failure) {
    throw end_failed_transfer(*record, internal_error(failure));
  }
  emit_transfer_event(*record, TransferCompleted{});
}

SftpDownloadSummary download_path(const TransferOwner& owner,
                                  const std::shared_ptr<SftpClient>& session, const std::string& remote_path,
                                  const std::string& local_dir) {
  if (!is_local_folder(local_dir)) throw validation_error("A pasta local de destino não existe.");
  std::string_view trimmed = remote_path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string entry_name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (entry_name.empty()) throw validation_error("Caminho remoto inválido.");
  if (!usable_local_name(entry_name)) throw invalid_local_target();
  refuse_unsendable_path(remote_path);

  SftpAttributes attributes;
  try {
    attributes = session->stat(remote_path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, remote_path);
  }

  SftpDownloadSummary summary;
  const std::string local_root = text::join_local_path(local_dir, entry_name);
  if (!is_folder_attributes(attributes)) {
    download_file_with_transfer(owner, session, remote_path, local_root);
    summary.files_downloaded = 1;
    return summary;
  }

  ensure_local_folder(local_root);
  summary.dirs_created = 1;

  // Beside each remote folder: the local folder it lands in.
  using Folder = RemoteWalkFolder<std::string>;
  std::vector<PlannedDownload> planned;
  const auto plan_entry = [&](const Folder& parent, const SftpName& entry) -> std::optional<Folder> {
    std::string remote_child = child_path(parent.path, entry.filename);
    if (!usable_local_name(entry.filename)) throw invalid_local_target();
    std::string local_child = text::join_local_path(parent.extra, entry.filename);
    if (is_folder_attributes(entry.attributes)) {
      ensure_local_folder(local_child);
      ++summary.dirs_created;
      return Folder{std::move(remote_child), std::move(local_child)};
    }
    if (!is_remote_link(entry.attributes)) {
      planned.push_back(PlannedDownload{std::move(remote_child), std::move(local_child), entry.attributes.size});
    }
    return std::nullopt;
  };
  walk_remote_tree<std::string>(*session, Folder{remote_path, local_root}, plan_entry);

  auto queued = queue_download_transfers(std::move(planned), owner);
  for (auto& [file, record] : queued) {
    try {
      download_remote_path(*session, file.remote_path, file.local_path.string(), *record);
      emit_transfer_event(*record, TransferCompleted{});
      ++summary.files_downloaded;
    } catch (const AppError& error) {
      if (end_failed_transfer(*record, error).kind != AppErrorKind::Canceled) ++summary.files_failed;
    } catch (const std::exception& failure) {
      if (end_failed_transfer(*record, internal_error(failure)).kind != AppErrorKind::Canceled) {
        ++summary.files_failed;
      }
    }
    record->release();
  }
  return summary;
}

}  // namespace qv

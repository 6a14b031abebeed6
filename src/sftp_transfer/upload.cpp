#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "performance/performance.h"
#include "runtime/deadline.h"
#include "runtime/task_pool.h"
#include "sftp/errors.h"
#include "sftp/remote_values.h"
#include "sftp/save.h"
#include "sftp_transfer/local_io.h"
#include "sftp_transfer/transfers.h"
#include "ssh/sftp_client.h"
#include "text/local_path.h"
#include "text/utf8.h"

namespace qv {
namespace {

using namespace transfer_detail;

// Files of one folder upload moving at once.
constexpr std::size_t kParallelUploads = 4;

// Puts the local file's bytes at `target` through a temporary sibling that is
// renamed into place once complete and verified. The transfer's cancel is
// read before each piece goes out and also wakes the requests the upload
// waits on; its progress is reported after each piece.
void upload_file_to(SftpClient& client, const std::string& target, int local_fd, TransferRecord& record) {
  std::string buffer(kTransferPiece, '\0');
  bool ended = false;
  const RemoteWritePieces pieces = [&]() -> std::string_view {
    if (ended) return {};
    const std::size_t got = read_local_piece(local_fd, buffer.data(), buffer.size());
    // A regular file comes back short only at its end.
    if (got < buffer.size()) ended = true;
    if (got == 0) return {};
    if (auto canceled = transfer_canceled_error(record)) throw *canceled;
    return std::string_view(buffer.data(), got);
  };
  upload_via_temp(
      client, target, pieces, [&](std::uint64_t written) { report_transfer_progress(record, written); },
      SftpCall{kNoDeadline, &record.cancel_token()});
}

// Uploads one file as its tracked transfer; the record's terminal event is
// sent here. Throws AppError.
void upload_tracked_file(SftpClient& client, const std::string& local_path, const std::string& remote_target,
                         bool no_follow, TransferRecord& record) {
  try {
    // A file cancelled while it waited for its turn is never opened.
    if (auto canceled = transfer_canceled_error(record)) throw *canceled;
    Fd fd = open_regular_for_reading(local_path, no_follow);
    upload_file_to(client, remote_target, fd.get(), record);
  } catch (const AppError& error) {
    const AppError outcome = end_failed_transfer(record, error);
    record.release();
    throw outcome;
  } catch (const std::exception& failure) {
    const AppError outcome = end_failed_transfer(record, internal_error(failure));
    record.release();
    throw outcome;
  }
  emit_transfer_event(record, TransferCompleted{});
  record.release();
}

// Makes sure the remote folder exists (created with the server's defaults).
void ensure_remote_folder(SftpClient& client, const std::string& path, SftpUploadSummary& summary) {
  refuse_unsendable_path(path);
  bool exists = false;
  try {
    const SftpAttributes attributes = client.stat(path);
    if (!is_folder_attributes(attributes)) {
      throw validation_error(fmt::format("\"{}\" já existe no servidor e não é uma pasta.", path));
    }
    exists = true;
  } catch (const SftpError&) {
    // Missing or unreadable: try to create it below.
  }
  if (!exists) {
    try {
      client.mkdir(path);
    } catch (const SftpError& error) {
      throw map_sftp_error(error, path);
    }
  }
  ++summary.dirs_created;
}

// Depth-first, pre-order, in the order the file system lists the entries.
// Links and special files are skipped, as are names that are not UTF-8.
void walk_local_folder(SftpClient& client, const std::filesystem::path& local_root, const std::string& remote_root,
                       SftpUploadSummary& summary, std::vector<PlannedUpload>& files) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::recursive_directory_iterator it(local_root, fs::directory_options::none, error);
  if (error) throw app_error_from_io(error);
  // The remote folder of each depth: remote_folders[d] receives entries at depth d.
  std::vector<std::string> remote_folders{remote_root};
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) throw app_error_from_io(error);
    const fs::directory_entry& entry = *it;
    const auto depth = static_cast<std::size_t>(it.depth());
    remote_folders.resize(depth + 1);
    const fs::file_status status = entry.symlink_status(error);
    if (error) throw app_error_from_io(error);
    const std::string name = entry.path().filename().string();
    if (!text::is_valid_utf8(name)) {
      if (status.type() == fs::file_type::directory) it.disable_recursion_pending();
      continue;
    }
    const std::string remote_child = child_path(remote_folders[depth], name);
    switch (status.type()) {
      case fs::file_type::directory:
        ensure_remote_folder(client, remote_child, summary);
        remote_folders.push_back(remote_child);
        break;
      case fs::file_type::regular: {
        std::error_code size_error;
        const std::uintmax_t size = entry.file_size(size_error);
        files.push_back(PlannedUpload{entry.path(), remote_child, size_error ? 0 : static_cast<std::uint64_t>(size)});
        break;
      }
      default:
        break;  // links, sockets, devices, FIFOs
    }
  }
  if (error) throw app_error_from_io(error);
}

// Runs the files of a folder upload, up to four at once, started in walk
// order. The first failure other than a cancellation stops new starts and is
// returned once the running files have finished.
std::uint32_t run_folder_uploads(const std::shared_ptr<SftpClient>& client,
                                 std::vector<std::pair<PlannedUpload, std::unique_ptr<TransferRecord>>> queued) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    std::deque<std::optional<AppError>> results;
  };
  auto shared = std::make_shared<Shared>();
  std::deque<std::pair<PlannedUpload, std::unique_ptr<TransferRecord>>> waiting;
  for (auto& pair : queued) waiting.push_back(std::move(pair));

  std::optional<AppError> first_error;
  std::size_t running = 0;
  std::uint32_t completed = 0;
  while (true) {
    while (!first_error && running < kParallelUploads && !waiting.empty()) {
      auto job = std::make_shared<std::pair<PlannedUpload, std::unique_ptr<TransferRecord>>>(
          std::move(waiting.front()));
      waiting.pop_front();
      ++running;
      task_pool().spawn([client, shared, job] {
        std::optional<AppError> result;
        try {
          upload_tracked_file(*client, job->first.local_path.string(), job->first.remote_path, true, *job->second);
        } catch (const AppError& error) {
          result = error;
        } catch (const std::exception& failure) {
          result = internal_error(failure);
        } catch (...) {
          result = internal_error("falha inesperada no envio de arquivo");
        }
        job->second.reset();
        std::lock_guard lock(shared->mutex);
        shared->results.push_back(std::move(result));
        shared->finished.notify_all();
      });
    }
    if (running == 0) break;
    std::optional<AppError> result;
    {
      std::unique_lock lock(shared->mutex);
      shared->finished.wait(lock, [&] { return !shared->results.empty(); });
      result = std::move(shared->results.front());
      shared->results.pop_front();
    }
    --running;
    if (!result) {
      ++completed;
    } else if (result->kind != AppErrorKind::Canceled && !first_error) {
      first_error = std::move(result);
    }
  }
  // Files that never started still end visibly, so that no queued transfer
  // is left waiting in the UI forever.
  for (auto& [file, record] : waiting) {
    emit_transfer_event(*record, TransferCanceled{});
    record->release();
  }
  if (first_error) throw *first_error;
  return completed;
}

}  // namespace

SftpUploadSummary upload_local_path(const TransferOwner& owner,
                                    const std::shared_ptr<SftpClient>& session, const std::string& local_path,
                                    const std::string& remote_dir, const std::optional<std::string>& target_name) {
  const text::LocalPathParts parts = text::split_local_path(local_path);
  if (!parts.name || !text::is_valid_utf8(*parts.name)) throw validation_error("Caminho local inválido.");
  const std::string& local_name = *parts.name;

  struct stat info {};
  if (::stat(local_path.c_str(), &info) != 0) throw io_errno_error(errno);

  SftpUploadSummary summary;
  if (S_ISDIR(info.st_mode)) {
    const std::string remote_root = child_path(remote_dir, local_name);
    ensure_remote_folder(*session, remote_root, summary);
    std::vector<PlannedUpload> files;
    walk_local_folder(*session, local_path, remote_root, summary, files);
    auto queued = queue_upload_transfers(std::move(files), owner);
    summary.files_uploaded = run_folder_uploads(session, std::move(queued));
    return summary;
  }
  // Only regular files are read: a FIFO or a device would block or never end.
  if (!S_ISREG(info.st_mode)) throw validation_error("Só é possível enviar arquivos comuns e pastas.");

  const std::string file_name = target_name ? *target_name : local_name;
  const std::string remote_target = child_path(remote_dir, file_name);
  auto record = new_transfer_record(owner, TransferDirection::Upload, file_name,
                                    static_cast<std::uint64_t>(info.st_size), text::utf8_lossy(local_path), remote_dir);
  // The user chose this path, so a link to a regular file is followed here.
  upload_tracked_file(*session, local_path, remote_target, false, *record);
  summary.files_uploaded = 1;
  return summary;
}

}  // namespace qv

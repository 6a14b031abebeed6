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
#include "runtime/task_pool.h"
#include "sftp/frame.h"
#include "sftp/save.h"
#include "sftp_transfer/local_io.h"
#include "sftp_transfer/transfers.h"
#include "ssh/sftp_client.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace {

using namespace transfer_detail;
using Clock = std::chrono::steady_clock;

// Files of one folder upload moving at once.
constexpr std::size_t kParallelUploads = 4;
// WRITE requests of one file kept unanswered together. Their bytes stay
// below the 2 MiB receive window OpenSSH's server gives a session channel:
// more than the window never reaches the server sooner, it only waits for
// the server's window adjustments, which come late (throughput fell to a
// third with 4 MiB in flight on loopback).
constexpr std::size_t kWritesInFlight = 14;

void record3(std::string_view a, std::string_view b, std::string_view c, Clock::time_point start,
             std::uint64_t bytes, std::uint64_t calls, std::uint64_t trips) {
  const std::uint64_t ms = sftp_elapsed_ms(start);
  record_performance_span(a, ms, bytes, calls, trips);
  record_performance_span(b, ms, bytes, calls, trips);
  if (!c.empty()) record_performance_span(c, ms, bytes, calls, trips);
}

std::string remote_join(std::string_view folder, std::string_view name) { return child_path(folder, name); }

void remove_quietly(SftpClient& client, const std::string& path) {
  try {
    client.remove(path);
  } catch (const SftpError&) {
    // Best effort: the caller reports its own failure.
  }
}

struct TempWriteCounts {
  std::uint64_t bytes = 0;
  std::uint64_t pieces = 0;
  std::uint64_t write_requests = 0;
  std::uint64_t round_trips = 0;
};

// Streams the local file into a fresh remote temporary file: 128 KiB pieces,
// the cancel flag read before each, progress after each, several writes in
// flight; then waits for every answer, closes and checks the size the server
// reports. Leaves the temporary file to the caller.
TempWriteCounts write_temp_from_file(SftpClient& client, const std::string& temp_path, int local_fd,
                                     TransferRecord* record) {
  const auto start = Clock::now();
  refuse_unsendable_path(temp_path);
  std::optional<SftpHandle> handle;
  try {
    handle = client.open(temp_path, kSftpWrite | kSftpCreate | kSftpTruncate);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, temp_path);
  }
  record3("ssh.file.write.open", "save.open_temp", "save.temp_open", start, 0, 1, 1);

  struct CloseOnFailure {
    SftpClient& client;
    std::optional<SftpHandle>& handle;
    ~CloseOnFailure() {
      if (!handle) return;
      try {
        client.close_handle(*handle);
      } catch (const SftpError&) {
        // The write's own failure is the one reported.
      }
    }
  } close_on_failure{client, handle};

  TempWriteCounts counts;
  const auto writing = Clock::now();
  std::string buffer(kTransferPiece, '\0');
  {
    SftpWriter writer(client, *handle, kWritesInFlight);
    try {
      while (true) {
        const std::size_t got = read_full(local_fd, buffer.data(), buffer.size());
        if (got == 0) break;
        if (record) {
          if (auto canceled = transfer_canceled_error(*record)) throw *canceled;
        }
        writer.write(counts.bytes, std::string_view(buffer.data(), got));
        counts.bytes += got;
        ++counts.pieces;
        if (record) report_transfer_progress(*record, counts.bytes);
        if (got < buffer.size()) break;
      }
      counts.write_requests = writer.requests();
      counts.round_trips = (counts.write_requests + 7) / 8;
      record3("ssh.file.write.chunk", "save.write_chunks", "save.write", writing, counts.bytes, counts.write_requests,
              counts.round_trips);
      const auto flushing = Clock::now();
      writer.finish();
      record3("ssh.file.write.flush", "save.flush", "", flushing, 0, 1, 1);
    } catch (const SftpError& error) {
      throw sftp_io_error(error);
    }
  }

  const auto closing = Clock::now();
  const SftpHandle open = std::move(*handle);
  handle.reset();
  try {
    client.close_handle(open);
  } catch (const SftpError& error) {
    throw sftp_io_error(error);
  }
  record3("ssh.file.write.close", "save.close", "", closing, 0, 1, 1);

  const auto verifying = Clock::now();
  SftpAttributes attributes;
  try {
    attributes = client.stat(temp_path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, temp_path);
  }
  const std::uint64_t reported = attributes.size.value_or(0);
  if (reported != counts.bytes) {
    throw internal_error(fmt::format("gravação incompleta em {}: esperado {} bytes, servidor reportou {}", temp_path,
                                     counts.bytes, reported));
  }
  record3("ssh.file.write.verify", "save.verify_temp", "save.verify", verifying, reported, 1, 1);
  return counts;
}

// Puts the local file's bytes at `target` through a temporary sibling that is
// renamed into place once complete and verified.
void upload_file_to(SftpClient& client, const std::string& target, int local_fd, TransferRecord* record) {
  const auto start = Clock::now();
  refuse_unsendable_path(target);
  const std::string temp_path = fmt::format("{}.tervanel-tmp-{}", target, text::new_uuid_v4());
  TempWriteCounts counts;
  try {
    counts = write_temp_from_file(client, temp_path, local_fd, record);
  } catch (...) {
    remove_quietly(client, temp_path);
    throw;
  }
  try {
    // Atomic where the server offers posix-rename, so the target is never
    // missing; elsewhere the old file is removed first.
    replace_with_temp(client, temp_path, target);
  } catch (const SftpError& error) {
    // After a failed atomic rename the target is untouched and the temporary
    // file is only debris; after remove-then-rename it is the one copy left
    // of the content, so it stays.
    if (client.extensions().posix_rename) remove_quietly(client, temp_path);
    throw map_sftp_error(error, target);
  }
  record_performance_span("ssh.upload.total", sftp_elapsed_ms(start), counts.bytes, counts.write_requests,
                          counts.round_trips + 4);
  record_performance_span("ssh.upload.bytes", 0, counts.bytes, 1, 0);
  record_performance_span("ssh.upload.chunks", 0, 0, counts.pieces, 0);
}

// Uploads one file as its tracked transfer; the record's terminal event is
// sent here. Throws AppError.
void upload_tracked_file(SftpClient& client, const std::string& local_path, const std::string& remote_target,
                         bool no_follow, TransferRecord& record) {
  try {
    Fd fd = open_regular_for_reading(local_path, no_follow);
    upload_file_to(client, remote_target, fd.get(), &record);
  } catch (const AppError& error) {
    report_transfer_failure(record, error);
    record.release();
    throw;
  } catch (const std::exception& failure) {
    const AppError error = internal_error(failure);
    report_transfer_failure(record, error);
    record.release();
    throw error;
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
    const std::string remote_child = remote_join(remote_folders[depth], name);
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

SftpUploadSummary upload_local_path(App& app, const std::string& window_label, const std::string& session_id,
                                    const std::shared_ptr<SftpClient>& session, const std::string& local_path,
                                    const std::string& remote_dir, const std::optional<std::string>& target_name) {
  const LocalPathParts parts = split_local_path(local_path);
  if (!parts.name || !text::is_valid_utf8(*parts.name)) throw validation_error("Caminho local inválido.");
  const std::string& local_name = *parts.name;

  struct stat info {};
  if (::stat(local_path.c_str(), &info) != 0) throw io_errno_error(errno);

  SftpUploadSummary summary;
  if (S_ISDIR(info.st_mode)) {
    const std::string remote_root = remote_join(remote_dir, local_name);
    ensure_remote_folder(*session, remote_root, summary);
    std::vector<PlannedUpload> files;
    walk_local_folder(*session, local_path, remote_root, summary, files);
    auto queued = queue_upload_transfers(std::move(files), app, window_label, session_id);
    summary.files_uploaded = run_folder_uploads(session, std::move(queued));
    return summary;
  }
  // Only regular files are read: a FIFO or a device would block or never end.
  if (!S_ISREG(info.st_mode)) throw validation_error("Só é possível enviar arquivos comuns e pastas.");

  const std::string file_name = target_name ? *target_name : local_name;
  const std::string remote_target = remote_join(remote_dir, file_name);
  auto record = new_transfer_record(app, window_label, session_id, TransferDirection::Upload, file_name,
                                    static_cast<std::uint64_t>(info.st_size), text::utf8_lossy(local_path), remote_dir);
  // The user chose this path, so a link to a regular file is followed here.
  upload_tracked_file(*session, local_path, remote_target, false, *record);
  summary.files_uploaded = 1;
  return summary;
}

}  // namespace qv

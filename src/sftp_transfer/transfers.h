// Moving files between this machine and an SSH server as tracked transfers:
// one file, one direction, one id. Each transfer reports its steps to the
// window that started it ("sftp://transfer") and can be cancelled by id. The
// upload and download routines here are also what a folder sync applies
// file by file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors/app_error.h"
#include "runtime/cancellation.h"
#include "runtime/sync.h"
#include "runtime/waits.h"
#include "runtime/window_events.h"
#include "sftp/transfer_records.h"

namespace qv {

class SftpClient;

// At most one progress event per transfer within this interval, besides the
// first one and the one that reaches the expected size.
inline constexpr NamedWait kTransferProgressInterval{"sftp.transfer.progress", std::chrono::milliseconds(120)};

// Bytes moved between two cancel checks and progress reports.
inline constexpr std::size_t kTransferPiece = 131'072;

// The application's table of running transfers: id -> owning window and
// cancel token.
class TransferRegistry {
 public:
  // Registers the id with a fresh cancel token (replacing an entry of the
  // same id). Throws AppError when the registry lock is poisoned.
  CancellationToken add(const std::string& transfer_id, const std::string& window_label);
  // Cancels a transfer registered by this window; false for an unknown id.
  // A transfer of another window is refused (permission_denied) and left
  // running. Throws AppError when the registry lock is poisoned.
  bool cancel(const std::string& transfer_id, const std::string& window_label);
  // Cancels every transfer of the window (it is closing). Does nothing when
  // the lock is poisoned.
  void cancel_window(const std::string& window_label) noexcept;
  // Forgets the id; silently does nothing when the lock is poisoned.
  void remove(const std::string& transfer_id) noexcept;
  bool contains(const std::string& transfer_id);

  // A transfer command at work. While transfers run, each thread's heap keeps
  // up to 2 MiB of the pieces that passed through it for the next ones (see
  // configure_allocator); when the last command running ends, that memory
  // goes back to the system, and each command's own thread gives back the
  // free top of its heap as it ends.
  class Work {
   public:
    explicit Work(TransferRegistry& registry);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

   private:
    TransferRegistry& registry_;
  };

 private:
  std::atomic<std::size_t> commands_{0};
  struct Entry {
    std::string window_label;
    CancellationToken cancel;
  };
  Guarded<std::unordered_map<std::string, Entry>> entries_{"registro de transferências"};
};

// Where the transfers one command starts belong: the table they register in,
// the way to tell the window, the window and the SSH session.
struct TransferOwner {
  std::shared_ptr<TransferRegistry> registry;
  WindowEventSink emit;
  std::string window_label;
  std::string session_id;
};

// The handle the code moving one file holds for the whole transfer. Made by
// new_transfer_record (which emits "queued"); leaving the registry when it
// is destroyed or released, without an event.
class TransferRecord {
 public:
  TransferRecord(const TransferRecord&) = delete;
  TransferRecord& operator=(const TransferRecord&) = delete;
  ~TransferRecord();

  const std::string& transfer_id() const { return transfer_id_; }
  const std::string& window_label() const { return window_label_; }
  const std::string& session_id() const { return session_id_; }
  TransferDirection direction() const { return direction_; }
  const std::string& file_name() const { return file_name_; }
  std::optional<std::uint64_t> total_bytes() const { return total_bytes_; }
  const std::string& source_path() const { return source_path_; }
  const std::string& dest_path() const { return dest_path_; }
  bool cancel_requested() const { return cancel_.is_cancelled(); }
  // Cancelled with the transfer: hand it to blocking requests so that a
  // cancel wakes them.
  const CancellationToken& cancel_token() const { return cancel_; }

  // Leaves the registry now (also done by the destructor).
  void release() noexcept;

 private:
  friend std::unique_ptr<TransferRecord> new_transfer_record(const TransferOwner& owner, TransferDirection direction,
                                                             std::string file_name,
                                                             std::optional<std::uint64_t> total_bytes,
                                                             std::string source_path, std::string dest_path);
  friend void report_transfer_progress(TransferRecord& record, std::uint64_t transferred);
  friend void emit_transfer_event(TransferRecord& record, TransferPhase phase);
  TransferRecord() = default;

  std::shared_ptr<TransferRegistry> registry_;
  WindowEventSink emit_;
  std::optional<std::uint64_t> total_bytes_;
  std::string window_label_;
  std::string session_id_;
  std::string transfer_id_;
  std::string file_name_;
  std::string source_path_;
  std::string dest_path_;
  std::chrono::steady_clock::time_point last_progress_at_;
  CancellationToken cancel_;
  std::uint64_t last_reported_bytes_ = 0;
  TransferDirection direction_ = TransferDirection::Upload;
  bool released_ = false;
};

std::unique_ptr<TransferRecord> new_transfer_record(const TransferOwner& owner, TransferDirection direction,
                                                    std::string file_name,
                                                    std::optional<std::uint64_t> total_bytes,
                                                    std::string source_path, std::string dest_path);
// Sends "sftp://transfer" with the phase to the record's window; an emit
// failure is ignored.
void emit_transfer_event(TransferRecord& record, TransferPhase phase);
// The throttled progress report with the cumulative byte count.
void report_transfer_progress(TransferRecord& record, std::uint64_t transferred);
// "canceled" for the canceled error, otherwise "failed" with its message and kind.
void report_transfer_failure(TransferRecord& record, const AppError& error);
// Ends a transfer that stopped on `error` and returns the error it ends with:
// once its cancel was accepted that is the canceled error, whatever failed
// after it (a request the cancel woke, the connection of a closing window).
// Emits the terminal event.
AppError end_failed_transfer(TransferRecord& record, const AppError& error);
// The canceled error when the record's transfer was cancelled.
std::optional<AppError> transfer_canceled_error(const TransferRecord& record);
AppError canceled_transfer_error();

struct PlannedUpload {
  std::filesystem::path local_path;
  std::string remote_path;
  std::uint64_t size = 0;
};

struct PlannedDownload {
  std::string remote_path;
  std::filesystem::path local_path;
  std::optional<std::uint64_t> size;
};

std::vector<std::pair<PlannedUpload, std::unique_ptr<TransferRecord>>> queue_upload_transfers(
    std::vector<PlannedUpload> files, const TransferOwner& owner);
std::vector<std::pair<PlannedDownload, std::unique_ptr<TransferRecord>>> queue_download_transfers(
    std::vector<PlannedDownload> files, const TransferOwner& owner);

// Uploads a local file or folder tree into `remote_dir`; `target_name`
// renames a single file and is ignored for a folder. Every file is a tracked
// transfer reported to the owner's window. Returns when every file has ended.
// Throws AppError.
SftpUploadSummary upload_local_path(const TransferOwner& owner, const std::shared_ptr<SftpClient>& session,
                                    const std::string& local_path, const std::string& remote_dir,
                                    const std::optional<std::string>& target_name = std::nullopt);

// Downloads one remote file to `local_path` as one tracked transfer (queued,
// progress, then completed, failed or canceled). The target's folder must
// exist; an existing file there is replaced only once the new content is
// complete and on disk. Throws AppError.
void download_file_with_transfer(const TransferOwner& owner, const std::shared_ptr<SftpClient>& session,
                                 const std::string& remote_path, const std::string& local_path);

// The download engine: copies the remote file into a temporary file beside
// the target, syncs it and puts it in the target's place. Reports progress
// through the record, emits no terminal event. Throws AppError.
void download_remote_path(SftpClient& client, const std::string& remote_path, const std::string& local_path,
                          TransferRecord& record);

// The folder download behind sftp_download_path: a file lands in `local_dir`
// under its own name; a folder is recreated there with its whole tree.
SftpDownloadSummary download_path(const TransferOwner& owner, const std::shared_ptr<SftpClient>& session,
                                  const std::string& remote_path, const std::string& local_dir);

// The segments of an absolute remote path, without empty and "." segments.
std::vector<std::string> split_remote_path(const std::string& path);
// The local target of a remote file below the remote root: local_dir, the
// root's own name, then the path below the root.
std::filesystem::path map_remote_path_to_local(const std::string& remote_root, const std::string& remote_path,
                                               const std::filesystem::path& local_dir);

}  // namespace qv

#include <utility>

#include "errors/error_mapping.h"
#include "runtime/memory.h"
#include "sftp_transfer/transfers.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {

CancellationToken TransferRegistry::add(const std::string& transfer_id, const std::string& window_label) {
  CancellationToken token;
  try {
    auto entries = entries_.lock();
    (*entries)[transfer_id] = Entry{window_label, token};
  } catch (const LockPoisoned& poisoned) {
    throw internal_error(poisoned.what());
  }
  return token;
}

bool TransferRegistry::cancel(const std::string& transfer_id, const std::string& window_label) {
  std::optional<CancellationToken> token;
  try {
    token = entries_.with([&](std::unordered_map<std::string, Entry>& entries) -> std::optional<CancellationToken> {
      const auto it = entries.find(transfer_id);
      if (it == entries.end()) return std::nullopt;
      // Transfer ids travel only in events sent to the owning window; another
      // window holding one must not be able to stop that window's work.
      if (it->second.window_label != window_label) throw permission_denied_error("transferência de outra janela");
      return it->second.cancel;
    });
  } catch (const LockPoisoned& poisoned) {
    throw internal_error(poisoned.what());
  }
  if (!token) return false;
  // Outside the lock: cancelling wakes the transfer's waiting requests.
  token->cancel();
  return true;
}

void TransferRegistry::cancel_window(const std::string& window_label) noexcept {
  std::vector<CancellationToken> tokens;
  try {
    auto entries = entries_.lock();
    for (const auto& [id, entry] : *entries) {
      if (entry.window_label == window_label) tokens.push_back(entry.cancel);
    }
  } catch (...) {
    return;
  }
  for (const CancellationToken& token : tokens) token.cancel();
}

void TransferRegistry::remove(const std::string& transfer_id) noexcept {
  try {
    auto entries = entries_.lock();
    entries->erase(transfer_id);
  } catch (...) {
    // A poisoned registry keeps the stale entry; nothing else depends on it.
  }
}

bool TransferRegistry::contains(const std::string& transfer_id) {
  auto entries = entries_.lock();
  return entries->contains(transfer_id);
}

TransferRegistry::Work::Work(TransferRegistry& registry) : registry_(registry) { ++registry_.commands_; }

TransferRegistry::Work::~Work() {
  if (--registry_.commands_ == 0) release_free_memory();
  // The free top of a thread's own heap is out of release_free_memory's reach.
  release_thread_heap_top();
}

TransferRecord::~TransferRecord() { release(); }

void TransferRecord::release() noexcept {
  if (released_) return;
  released_ = true;
  registry_->remove(transfer_id_);
}

std::unique_ptr<TransferRecord> new_transfer_record(const TransferOwner& owner, TransferDirection direction,
                                                    std::string file_name, std::optional<std::uint64_t> total_bytes,
                                                    std::string source_path, std::string dest_path) {
  std::unique_ptr<TransferRecord> record(new TransferRecord());
  record->transfer_id_ = text::new_uuid_v4();
  record->cancel_ = owner.registry->add(record->transfer_id_, owner.window_label);
  record->registry_ = owner.registry;
  record->emit_ = owner.emit;
  record->window_label_ = owner.window_label;
  record->session_id_ = owner.session_id;
  record->direction_ = direction;
  record->file_name_ = std::move(file_name);
  record->total_bytes_ = total_bytes;
  record->source_path_ = std::move(source_path);
  record->dest_path_ = std::move(dest_path);
  record->last_progress_at_ = std::chrono::steady_clock::now();
  emit_transfer_event(*record, TransferQueued{});
  return record;
}

void emit_transfer_event(TransferRecord& record, TransferPhase phase) {
  SftpTransferEvent event;
  event.session_id = record.session_id_;
  event.transfer_id = record.transfer_id_;
  event.direction = record.direction_;
  event.file_name = record.file_name_;
  event.total_bytes = record.total_bytes_;
  event.source_path = record.source_path_;
  event.dest_path = record.dest_path_;
  event.phase = std::move(phase);
  try {
    record.emit_(record.window_label_, "sftp://transfer", transfer_event_json(event));
  } catch (...) {
    // A window that cannot be told must not fail the transfer.
  }
}

void report_transfer_progress(TransferRecord& record, std::uint64_t transferred) {
  if (transferred == record.last_reported_bytes_) return;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now > record.last_progress_at_ ? now - record.last_progress_at_
                                                      : std::chrono::steady_clock::duration::zero();
  const bool first = record.last_reported_bytes_ == 0;
  const bool reaches_total = record.total_bytes_ && transferred >= *record.total_bytes_;
  if (!first && !reaches_total && elapsed < kTransferProgressInterval.get()) return;
  record.last_progress_at_ = now;
  record.last_reported_bytes_ = transferred;
  emit_transfer_event(record, TransferProgress{transferred});
}

AppError canceled_transfer_error() { return new_app_error(AppErrorKind::Canceled, "Transferência cancelada."); }

void report_transfer_failure(TransferRecord& record, const AppError& error) {
  if (error.kind == AppErrorKind::Canceled) {
    emit_transfer_event(record, TransferCanceled{});
  } else {
    emit_transfer_event(record, TransferFailed{error.message, error.kind});
  }
}

AppError end_failed_transfer(TransferRecord& record, const AppError& error) {
  const AppError outcome = record.cancel_requested() ? canceled_transfer_error() : error;
  report_transfer_failure(record, outcome);
  return outcome;
}

std::optional<AppError> transfer_canceled_error(const TransferRecord& record) {
  if (record.cancel_requested()) return canceled_transfer_error();
  return std::nullopt;
}

namespace {

std::string last_component_utf8(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return {};
  return name;
}

}  // namespace

std::vector<std::pair<PlannedUpload, std::unique_ptr<TransferRecord>>> queue_upload_transfers(
    std::vector<PlannedUpload> files, const TransferOwner& owner) {
  std::vector<std::pair<PlannedUpload, std::unique_ptr<TransferRecord>>> queued;
  queued.reserve(files.size());
  for (PlannedUpload& file : files) {
    std::string name = last_component_utf8(file.local_path);
    if (name.empty()) name = file.remote_path;
    const std::size_t slash = file.remote_path.rfind('/');
    std::string folder(slash == std::string::npos || slash == 0 ? std::string_view("/")
                                                                 : std::string_view(file.remote_path).substr(0, slash));
    auto record = new_transfer_record(owner, TransferDirection::Upload, std::move(name),
                                      file.size, text::utf8_lossy(file.local_path.string()), std::move(folder));
    queued.emplace_back(std::move(file), std::move(record));
  }
  return queued;
}

std::vector<std::pair<PlannedDownload, std::unique_ptr<TransferRecord>>> queue_download_transfers(
    std::vector<PlannedDownload> files, const TransferOwner& owner) {
  std::vector<std::pair<PlannedDownload, std::unique_ptr<TransferRecord>>> queued;
  queued.reserve(files.size());
  for (PlannedDownload& file : files) {
    std::string name = last_component_utf8(file.local_path);
    if (name.empty()) name = file.remote_path;
    auto record = new_transfer_record(owner, TransferDirection::Download, std::move(name),
                                      file.size, file.remote_path, text::utf8_lossy(file.local_path.string()));
    queued.emplace_back(std::move(file), std::move(record));
  }
  return queued;
}

}  // namespace qv

#include "sftp/save.h"

#include <chrono>
#include <map>

#include "errors/error_mapping.h"
#include "logging/log.h"
#include "performance/performance.h"
#include "sftp/frame.h"
#include "sftp/log_target.h"
#include "sftp/reads.h"
#include "text/uuid.h"
#include "text_encoding/text_encoding.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

void record3(std::string_view a, std::string_view b, std::string_view c, Clock::time_point start,
             std::uint64_t bytes, std::uint64_t calls, std::uint64_t trips) {
  record_performance_span(a, sftp_elapsed_ms(start), bytes, calls, trips);
  record_performance_span(b, sftp_elapsed_ms(start), bytes, calls, trips);
  if (!c.empty()) record_performance_span(c, sftp_elapsed_ms(start), bytes, calls, trips);
}

AppError io_failure(const SftpError& error) { return app_error_from_io(io_error(IoErrorKind::Other, error.what())); }

void remove_quietly(SftpClient& client, const std::string& path) {
  try {
    client.remove(path);
  } catch (const SftpError&) {
    // Best effort: the caller reports its own failure.
  }
}

}  // namespace

TempWriteOutcome write_remote_temp_file(SftpClient& client, const std::string& temp_path, std::string_view bytes,
                                        std::optional<std::uint32_t> wanted_permissions) {
  const auto start = Clock::now();
  refuse_unsendable_path(temp_path);
  SftpAttributes open_attributes;
  open_attributes.permissions = wanted_permissions;
  std::optional<SftpHandle> handle;
  try {
    handle = client.open(temp_path, kSftpWrite | kSftpCreate | kSftpTruncate, open_attributes);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, temp_path);
  }
  record3("ssh.file.write.open", "save.open_temp", "save.temp_open", start, 0, 1, 1);

  struct Release {
    SftpClient& client;
    std::optional<SftpHandle>& handle;
    ~Release() {
      if (!handle) return;
      try {
        client.close_handle(*handle);
      } catch (const SftpError&) {
        // The write's own failure is the one reported.
      }
    }
  } release{client, handle};

  TempWriteOutcome outcome;
  const auto writing = Clock::now();
  const std::size_t per_request = std::max<std::size_t>(1, client.max_write_length(handle->bytes.size()));
  std::uint64_t written = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kRemoteWriteChunk) {
    const std::string_view chunk = bytes.substr(offset, kRemoteWriteChunk);
    try {
      client.write(*handle, offset, chunk);
    } catch (const SftpError& error) {
      throw io_failure(error);
    }
    outcome.write_requests += (chunk.size() + per_request - 1) / per_request;
    ++outcome.chunks;
    written += chunk.size();
  }
  outcome.estimated_round_trips = (outcome.write_requests + 7) / 8;
  record3("ssh.file.write.chunk", "save.write_chunks", "save.write", writing, written, outcome.write_requests,
          outcome.estimated_round_trips);

  // Every write above was answered by the server; nothing is buffered here.
  const auto flushing = Clock::now();
  record3("ssh.file.write.flush", "save.flush", "", flushing, 0, 1, 1);

  const auto closing = Clock::now();
  const SftpHandle open = std::move(*handle);
  handle.reset();
  try {
    client.close_handle(open);
  } catch (const SftpError& error) {
    throw io_failure(error);
  }
  record3("ssh.file.write.close", "save.close", "", closing, 0, 1, 1);

  const auto verifying = Clock::now();
  try {
    outcome.attributes = client.stat(temp_path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, temp_path);
  }
  const std::uint64_t reported = outcome.attributes.size.value_or(0);
  if (reported != bytes.size()) {
    throw internal_error(fmt::format("gravação incompleta em {}: esperado {} bytes, servidor reportou {}", temp_path,
                                     bytes.size(), reported));
  }
  record3("ssh.file.write.verify", "save.verify_temp", "save.verify", verifying, reported, 1, 1);
  return outcome;
}

void FifoLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FifoLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

std::shared_ptr<FifoLock> lock_remote_write_path(std::string_view path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<FifoLock>> registry;
  std::lock_guard guard(registry_mutex);
  const std::string key = content_sha256(path);
  std::weak_ptr<FifoLock>& slot = registry[key];
  if (std::shared_ptr<FifoLock> live = slot.lock()) return live;
  auto created = std::make_shared<FifoLock>();
  slot = created;
  return created;
}

AppError atomic_write_error(const SftpError& error, std::string_view path) {
  log::error(kSftpLog, "erro sftp ao concluir gravação atômica", {{"error", error.what()}, {"path", path}});
  if (error.kind == SftpError::Kind::Status && error.status == kSftpNoSuchFile) {
    return app_error_with_suggestion(
        new_app_error(AppErrorKind::Internal, fmt::format("Não foi possível concluir a gravação de \"{}\".", path)),
        "O conteúdo local foi preservado. Tente salvar novamente; se persistir, atualize o arquivo remoto.");
  }
  if (error.kind == SftpError::Kind::Status && error.status == kSftpPermissionDenied) {
    return permission_denied_error(path);
  }
  return internal_error(error.what());
}

void check_unchanged_since_open(std::string_view path, std::string_view bytes, std::string_view expected_hash) {
  if (content_sha256(bytes) != expected_hash) throw file_changed_error(path);
}

bool replace_with_temp(SftpClient& client, const std::string& temp_path, const std::string& target) {
  if (client.extensions().posix_rename) {
    client.posix_rename(temp_path, target);
    return false;
  }
  remove_quietly(client, target);
  client.rename(temp_path, target);
  return true;
}

SftpWriteResult save_remote_file_checked(SftpClient& client, const std::string& path, std::string_view text,
                                         bool allow_empty_overwrite, std::string_view expected_hash) {
  refuse_unsendable_path(path);
  const std::shared_ptr<FifoLock> queue = lock_remote_write_path(path);
  const auto queued = Clock::now();
  std::lock_guard held(*queue);
  record_performance_span("save.queue_wait", sftp_elapsed_ms(queued), 0, 1, 0);

  const auto total_start = Clock::now();
  const auto stat_start = total_start;
  SftpAttributes first;
  try {
    first = client.stat(path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  record_performance_span("save.conflict.stat", sftp_elapsed_ms(stat_start), 0, 1, 1);
  if (is_folder_attributes(first)) throw validation_error("Isso é uma pasta, não um arquivo.");

  const auto fingerprint_start = Clock::now();
  const std::string current = sftp_read_file_bytes(client, path, first.size);
  record_performance_span("save.conflict.fingerprint", sftp_elapsed_ms(fingerprint_start), current.size(), 1, 1);

  const std::string next = encode_text_bytes(current, text);
  const std::string current_hash = content_sha256(current);
  if (current_hash != expected_hash) {
    if (current == next) return SftpWriteResult{current.size(), format_remote_mtime(first.mtime), current_hash};
    throw file_changed_error(path);
  }

  const auto strong_start = Clock::now();
  SftpAttributes second;
  try {
    second = client.stat(path);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, path);
  }
  if (second.size != first.size || second.mtime != first.mtime) throw file_changed_error(path);
  record_performance_span("save.conflict.strong_check", sftp_elapsed_ms(strong_start), current.size(), 1, 1);
  record_performance_span("ssh.file.write.verify", sftp_elapsed_ms(total_start), current.size(), 3, 3);
  record_performance_span("save.verify_conflict", sftp_elapsed_ms(total_start), current.size(), 3, 3);

  if (text.empty() && !allow_empty_overwrite && !current.empty()) throw would_empty_file_error(path);

  const std::string temp_path = fmt::format("{}.tervanel-tmp-{}", path, text::new_uuid_v4());
  std::optional<std::uint32_t> wanted;
  if (first.permissions) wanted = *first.permissions & 07777;
  TempWriteOutcome outcome;
  try {
    outcome = write_remote_temp_file(client, temp_path, next, wanted);
  } catch (...) {
    remove_quietly(client, temp_path);
    throw;
  }

  if (wanted) {
    auto preserved = [&] { return outcome.attributes.permissions && (*outcome.attributes.permissions & 07777) == *wanted; };
    if (!preserved()) {
      // The server's umask may have narrowed the bits given at creation; set
      // them explicitly before giving up, so that a save never changes them.
      try {
        SftpAttributes bits;
        bits.permissions = *wanted;
        client.setstat(temp_path, bits);
        outcome.attributes = client.stat(temp_path);
      } catch (const SftpError&) {
        // Judged below by what the file carries.
      }
    }
    if (!preserved()) {
      remove_quietly(client, temp_path);
      throw internal_error(
          fmt::format("o servidor não preservou as permissões de {} no arquivo temporário", path));
    }
  }

  const auto replace_start = Clock::now();
  try {
    const bool removed = replace_with_temp(client, temp_path, path);
    if (removed) record_performance_span("save.remove_original", sftp_elapsed_ms(replace_start), 0, 1, 1);
  } catch (const SftpError& error) {
    throw atomic_write_error(error, path);
  }
  record_performance_span("save.rename", sftp_elapsed_ms(replace_start), 0, 1, 1);
  record_performance_span("save.post_rename", 0, next.size(), 1, 0);

  SftpWriteResult result;
  result.size = outcome.attributes.size.value_or(next.size());
  result.modified_at = format_remote_mtime(outcome.attributes.mtime);
  result.content_hash = content_sha256(next);
  record_performance_span("ssh.file.write.total", sftp_elapsed_ms(total_start), result.size, outcome.write_requests,
                          outcome.estimated_round_trips + 7);
  record_performance_span("save.total", sftp_elapsed_ms(total_start), result.size, outcome.write_requests,
                          outcome.estimated_round_trips + 7);
  record_performance_span("ssh.file.write", sftp_elapsed_ms(total_start), result.size, 1, 0);
  return result;
}

SftpAttributes upload_file_via_temp(SftpClient& client, const std::string& target, std::string_view bytes) {
  const auto start = Clock::now();
  refuse_unsendable_path(target);
  const std::string temp_path = fmt::format("{}.tervanel-tmp-{}", target, text::new_uuid_v4());
  TempWriteOutcome outcome;
  try {
    outcome = write_remote_temp_file(client, temp_path, bytes, std::nullopt);
  } catch (...) {
    remove_quietly(client, temp_path);
    throw;
  }
  try {
    replace_with_temp(client, temp_path, target);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, target);
  }
  record_performance_span("ssh.upload.total", sftp_elapsed_ms(start), bytes.size(), 1, 0);
  record_performance_span("ssh.upload.bytes", sftp_elapsed_ms(start), bytes.size(), 1, 0);
  record_performance_span("ssh.upload.chunks", sftp_elapsed_ms(start), outcome.chunks, 1, 0);
  return outcome.attributes;
}

}  // namespace qv

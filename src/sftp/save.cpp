#include "sftp/save.h"

#include <chrono>

#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "logging/log.h"
#include "runtime/deadline.h"
#include "runtime/keyed_locks.h"
#include "sftp/errors.h"
#include "sftp/reads.h"
#include "sftp/remote_values.h"
#include "text/utf8_cut.h"
#include "text/uuid.h"
#include "text_encoding/text_encoding.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// WRITE requests of one file kept unanswered together. Their bytes stay below
// the 2 MiB receive window OpenSSH's server gives a session channel: more
// than the window never reaches the server sooner, it only waits for the
// server's window adjustments, which come late (throughput fell to a third
// with 4 MiB in flight on loopback).
constexpr std::size_t kWritesInFlight = 14;

// Each step of a temporary-file write is recorded under its own span and
// under the names the save's breakdown reads it by.
struct TempWriteStep {
  std::string_view span;
  std::string_view save_step;
  std::string_view save_phase;  // empty: none
};
constexpr TempWriteStep kOpenStep{"ssh.file.write.open", "save.open_temp", "save.temp_open"};
constexpr TempWriteStep kWriteStep{"ssh.file.write.chunk", "save.write_chunks", "save.write"};
constexpr TempWriteStep kFlushStep{"ssh.file.write.flush", "save.flush", ""};
constexpr TempWriteStep kCloseStep{"ssh.file.write.close", "save.close", ""};
constexpr TempWriteStep kVerifyStep{"ssh.file.write.verify", "save.verify_temp", "save.verify"};

void record_temp_write_step(const SftpClient& client, const TempWriteStep& step, Clock::time_point start,
                            std::uint64_t bytes, std::uint64_t calls, std::uint64_t round_trips) {
  const std::uint64_t ms = elapsed_ms(start);
  client.record_span(step.span, ms, bytes, calls, round_trips);
  client.record_span(step.save_step, ms, bytes, calls, round_trips);
  if (!step.save_phase.empty()) client.record_span(step.save_phase, ms, bytes, calls, round_trips);
}

// The plain save: every step names the file by its path.
class ByName final : public RemoteSaveAccess {
 public:
  explicit ByName(SftpClient& client) : client_(client) {}

  std::pair<SftpAttributes, std::string> read_current(const std::string& path) override {
    const auto start = Clock::now();
    SftpAttributes first = stat(path);
    client_.record_span("save.conflict.stat", elapsed_ms(start), 0, 1, 1);
    if (is_folder_attributes(first)) throw validation_error("Isso é uma pasta, não um arquivo.");
    const auto fingerprint_start = Clock::now();
    std::string bytes = sftp_read_file_bytes(client_, path, first.size);
    client_.record_span("save.conflict.fingerprint", elapsed_ms(fingerprint_start), bytes.size(), 1, 1);
    return {std::move(first), std::move(bytes)};
  }

  SftpAttributes stat(const std::string& path) override {
    try {
      return client_.stat(path);
    } catch (const SftpError& error) {
      throw map_sftp_error(error, path);
    }
  }

  TempWriteOutcome replace(const std::string& path, std::string_view bytes,
                           std::optional<std::uint32_t> wanted) override {
    return replace_keeping_mode(client_, path, bytes, wanted);
  }

 private:
  SftpClient& client_;
};

}  // namespace

RemoteWritePieces pieces_of(std::string_view bytes) {
  return [bytes]() mutable {
    const std::string_view piece = bytes.substr(0, kRemoteWriteChunk);
    bytes.remove_prefix(piece.size());
    return piece;
  };
}

namespace {

// Only the owner may read or write a temporary file while it is written.
constexpr std::uint32_t kTempFileMode = 0600;

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// What the server gives a new file, learned once per client with an empty
// file of the probe's own in the first folder written to (exclusive, removed
// at once). Unknown when that folder takes no new file: the write that
// follows then fails as it will, and the next write asks again.
SftpClient::NewFileModes new_file_modes(SftpClient& client, const std::string& folder, const SftpCall& call) {
  if (std::optional<SftpClient::NewFileModes> known = client.remembered_new_file_modes()) return *known;
  SftpClient::NewFileModes modes;
  const std::string probe = remote_temp_path(folder == "/" ? std::string("/") : folder + "/");
  try {
    ScopedSftpHandle file(client, client.open(probe, kSftpWrite | kSftpCreate | kSftpExclusive, {}, call), call);
    try {
      const SftpAttributes attributes = client.fstat(file.get(), call);
      modes.owner = attributes.uid;
      if (attributes.permissions) {
        modes.mode = *attributes.permissions & 07777;
        SftpAttributes same;
        same.permissions = modes.mode;
        client.fsetstat(file.get(), same, call);
        modes.settable = true;
      }
    } catch (const SftpError& error) {
      // A refusal is what the probe asks about; anything else ends it.
      if (error.kind != SftpError::Kind::Status) {
        remove_remote_quietly(client, probe);
        return SftpClient::NewFileModes{};
      }
    }
    file.close();
  } catch (const SftpError&) {
    remove_remote_quietly(client, probe);
    return SftpClient::NewFileModes{};
  }
  remove_remote_quietly(client, probe);
  client.remember_new_file_modes(modes);
  return modes;
}

}  // namespace

std::optional<std::uint32_t> remote_account_uid(SftpClient& client, const std::string& folder, const SftpCall& call) {
  return new_file_modes(client, folder, call).owner;
}

TempWriteOutcome write_remote_temp_file(SftpClient& client, const std::string& temp_path,
                                        const RemoteWritePieces& pieces,
                                        std::optional<std::uint32_t> wanted_permissions,
                                        const RemoteWriteProgress& progress, const SftpCall& call,
                                        std::string_view shown_path) {
  const auto start = Clock::now();
  refuse_unsendable_path(temp_path);
  const std::string_view named = shown_path.empty() ? std::string_view(temp_path) : shown_path;
  const SftpClient::NewFileModes modes = new_file_modes(client, folder_of(temp_path), call);
  const std::optional<std::uint32_t> final_mode = wanted_permissions ? wanted_permissions : modes.mode;
  SftpAttributes open_attributes;
  // Where the mode cannot be given later, the file is made with it.
  open_attributes.permissions = modes.settable ? std::optional<std::uint32_t>(kTempFileMode) : wanted_permissions;
  std::optional<ScopedSftpHandle> file;
  try {
    file.emplace(client, client.open(temp_path, kSftpWrite | kSftpCreate | kSftpExclusive, open_attributes, call),
                 call);
  } catch (const SftpError& error) {
    throw map_sftp_error(error, named);
  }
  record_temp_write_step(client, kOpenStep, start, 0, 1, 1);

  TempWriteOutcome outcome;
  try {
    const auto writing = Clock::now();
    SftpWriter writer(client, file->get(), kWritesInFlight, call);
    for (std::string_view piece = pieces(); !piece.empty(); piece = pieces()) {
      writer.write(outcome.bytes, piece);
      outcome.bytes += piece.size();
      ++outcome.pieces;
      if (progress) progress(outcome.bytes);
    }
    outcome.write_requests = writer.requests();
    outcome.round_trips = (outcome.write_requests + 7) / 8;
    record_temp_write_step(client, kWriteStep, writing, outcome.bytes, outcome.write_requests, outcome.round_trips);
    const auto flushing = Clock::now();
    writer.finish();
    record_temp_write_step(client, kFlushStep, flushing, 0, 1, 1);

    // The handle, unlike the name, always means the file this write made.
    outcome.attributes = client.fstat(file->get(), call);
    if (final_mode && (!outcome.attributes.permissions || (*outcome.attributes.permissions & 07777) != *final_mode)) {
      // Complete now: the mode it keeps (also when the server's umask
      // narrowed the bits given at creation).
      SftpAttributes bits;
      bits.permissions = *final_mode;
      try {
        client.fsetstat(file->get(), bits, call);
        outcome.attributes = client.fstat(file->get(), call);
      } catch (const SftpError& refused) {
        // Judged by the caller from the bits the file carries.
        if (refused.kind != SftpError::Kind::Status) throw;
      }
    }
    const auto closing = Clock::now();
    file->close();
    record_temp_write_step(client, kCloseStep, closing, 0, 1, 1);
  } catch (const SftpError& error) {
    throw sftp_io_error(error);
  }

  const auto verifying = Clock::now();
  const std::uint64_t reported = outcome.attributes.size.value_or(0);
  if (reported != outcome.bytes) {
    throw internal_error(fmt::format("gravação incompleta em {}: esperado {} bytes, servidor reportou {}", temp_path,
                                     outcome.bytes, reported));
  }
  record_temp_write_step(client, kVerifyStep, verifying, reported, 1, 1);
  return outcome;
}

std::string remote_temp_name(std::string_view name) {
  constexpr std::size_t kNameMax = 255;
  const std::string suffix = ".tervanel-tmp-" + text::new_uuid_v4();
  std::string_view kept = name;
  if (kept.size() + suffix.size() > kNameMax) {
    // A long name keeps its start, so that the file still tells whose it is;
    // the UUID keeps it unique.
    kept = text::truncate_utf8(kept, kNameMax - suffix.size());
  }
  return std::string(kept) + suffix;
}

std::string remote_temp_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(0, name_at)) + remote_temp_name(path.substr(name_at));
}

void remove_remote_quietly(SftpClient& client, const std::string& path) {
  try {
    client.remove(path);
  } catch (const SftpError&) {
    // Clean-up only: the caller reports its own outcome.
  }
}

AppError atomic_write_error(const SftpError& error, std::string_view path) {
  log::error(log::kSftp, "erro sftp ao concluir gravação atômica", {{"error", error.what()}, {"path", path}});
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
  remove_remote_quietly(client, target);
  client.rename(temp_path, target);
  return true;
}

TempWriteOutcome replace_keeping_mode(SftpClient& client, const std::string& path, std::string_view bytes,
                                      std::optional<std::uint32_t> wanted) {
  const std::string temp_path = remote_temp_path(path);
  TempWriteOutcome outcome;
  try {
    outcome = write_remote_temp_file(client, temp_path, pieces_of(bytes), wanted, nullptr, {}, path);
  } catch (...) {
    remove_remote_quietly(client, temp_path);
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
      remove_remote_quietly(client, temp_path);
      throw internal_error(
          fmt::format("o servidor não preservou as permissões de {} no arquivo temporário", path));
    }
  }

  const auto replace_start = Clock::now();
  try {
    const bool removed = replace_with_temp(client, temp_path, path);
    if (removed) client.record_span("save.remove_original", elapsed_ms(replace_start), 0, 1, 1);
  } catch (const SftpError& error) {
    throw atomic_write_error(error, path);
  }
  client.record_span("save.rename", elapsed_ms(replace_start), 0, 1, 1);

  return outcome;
}

namespace {

SftpWriteResult saved_result(const SftpClient& client, const TempWriteOutcome& outcome, std::string_view next,
                             Clock::time_point total_start, std::uint64_t round_trips) {
  client.record_span("save.post_rename", 0, next.size(), 1, 0);
  SftpWriteResult result;
  result.size = outcome.attributes.size.value_or(next.size());
  result.modified_at = format_remote_mtime(outcome.attributes.mtime);
  result.content_hash = content_sha256(next);
  client.record_span("ssh.file.write.total", elapsed_ms(total_start), result.size, outcome.write_requests,
                     round_trips);
  client.record_span("save.total", elapsed_ms(total_start), result.size, outcome.write_requests, round_trips);
  client.record_span("ssh.file.write", elapsed_ms(total_start), result.size, 1, 0);
  return result;
}

}  // namespace

SftpWriteResult save_remote_file_checked(SftpClient& client, KeyedLocks& saves, const std::string& path,
                                         std::string_view text, bool allow_empty_overwrite,
                                         std::string_view expected_hash, RemoteSaveAccess* access,
                                         std::optional<std::string_view> base) {
  refuse_unsendable_path(path);
  ByName by_name(client);
  RemoteSaveAccess& file = access ? *access : by_name;
  const auto queued = Clock::now();
  const KeyedLocks::Held held = saves.lock(path);
  client.record_span("save.queue_wait", elapsed_ms(queued), 0, 1, 0);

  const auto total_start = Clock::now();
  // Where the file is still the base the caller read, its bytes are those
  // of the base, so the new bytes are encoded like the base and the checks
  // can be made where the file lies, with the replacement. An empty text
  // over a file with bytes is refused below, after the checks that come
  // first.
  if (access && base && !(text.empty() && !allow_empty_overwrite && !base->empty())) {
    const std::string next = encode_text_bytes(*base, text);
    if (const std::optional<CheckedReplaceOutcome> done = access->replace_if_unchanged(path, expected_hash, next)) {
      // One call made every check and the replacement.
      const std::uint64_t checked = done->replaced.size.value_or(base->size());
      client.record_span("save.conflict.fingerprint", elapsed_ms(total_start), checked, 1, 1);
      client.record_span("save.conflict.strong_check", 0, checked, 0, 0);
      client.record_span("ssh.file.write.verify", elapsed_ms(total_start), checked, 1, 1);
      client.record_span("save.verify_conflict", elapsed_ms(total_start), checked, 1, 1);
      return saved_result(client, done->written, next, total_start, 1);
    }
    // Other bytes than the base's: the steps below tell what they mean.
  }
  auto [first, current] = file.read_current(path);
  if (access) client.record_span("save.conflict.fingerprint", elapsed_ms(total_start), current.size(), 1, 1);

  const std::string next = encode_text_bytes(current, text);
  const std::string current_hash = content_sha256(current);
  if (current_hash != expected_hash) {
    if (current == next) return SftpWriteResult{current.size(), format_remote_mtime(first.mtime), current_hash};
    throw file_changed_error(path);
  }

  if (access && access->replaces_where_it_lies()) {
    if (text.empty() && !allow_empty_overwrite && !current.empty()) throw would_empty_file_error(path);
    // The file as just read, checked again where it lies with its
    // replacement: a change since this read is a conflict too.
    const std::optional<CheckedReplaceOutcome> done = access->replace_if_unchanged(path, current_hash, next);
    if (!done) throw file_changed_error(path);
    client.record_span("save.conflict.strong_check", 0, current.size(), 0, 0);
    client.record_span("ssh.file.write.verify", elapsed_ms(total_start), current.size(), 2, 2);
    client.record_span("save.verify_conflict", elapsed_ms(total_start), current.size(), 2, 2);
    return saved_result(client, done->written, next, total_start, 2);
  }

  const auto strong_start = Clock::now();
  const SftpAttributes second = file.stat(path);
  if (second.size != first.size || second.mtime != first.mtime) throw file_changed_error(path);
  client.record_span("save.conflict.strong_check", elapsed_ms(strong_start), current.size(), 1, 1);
  client.record_span("ssh.file.write.verify", elapsed_ms(total_start), current.size(), 3, 3);
  client.record_span("save.verify_conflict", elapsed_ms(total_start), current.size(), 3, 3);

  if (text.empty() && !allow_empty_overwrite && !current.empty()) throw would_empty_file_error(path);

  std::optional<std::uint32_t> wanted;
  if (first.permissions) wanted = *first.permissions & 07777;
  const TempWriteOutcome outcome = file.replace(path, next, wanted);
  return saved_result(client, outcome, next, total_start, outcome.round_trips + 7);
}

TempWriteOutcome upload_via_temp(SftpClient& client, const std::string& target, const RemoteWritePieces& pieces,
                                 const RemoteWriteProgress& progress, const SftpCall& call) {
  const auto start = Clock::now();
  refuse_unsendable_path(target);
  const std::string temp_path = remote_temp_path(target);
  TempWriteOutcome outcome;
  try {
    outcome = write_remote_temp_file(client, temp_path, pieces, std::nullopt, progress, call, target);
  } catch (...) {
    remove_remote_quietly(client, temp_path);
    throw;
  }
  try {
    replace_with_temp(client, temp_path, target);
  } catch (const SftpError& error) {
    // After a failed atomic rename the target is untouched and the temporary
    // file is only debris; after remove-then-rename it is the one copy left
    // of the content, so it stays.
    if (client.extensions().posix_rename) remove_remote_quietly(client, temp_path);
    throw map_sftp_error(error, target);
  }
  client.record_span("ssh.upload.total", elapsed_ms(start), outcome.bytes, outcome.write_requests,
                     outcome.round_trips + 4);
  client.record_span("ssh.upload.bytes", 0, outcome.bytes, 1, 0);
  client.record_span("ssh.upload.chunks", 0, 0, outcome.pieces, 0);
  return outcome;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::SftpWriteResult> {
  using Form = Record<qv::SftpWriteResult, JsonForm>;
  static constexpr std::string_view name = "SftpWriteResult";
  static constexpr auto fields =
      std::tuple{Field{"size", &SftpWriteResult::size}, Field{"modifiedAt", &SftpWriteResult::modified_at},
                 Field{"contentHash", &SftpWriteResult::content_hash}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpWriteResult)

}  // namespace qv::json

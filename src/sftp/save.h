// Saving text into an existing remote file without overwriting a change made
// since the user opened it and without leaving a half-written target: a
// per-path queue, the conflict checks, a temporary file beside the target and
// the replacement. The temporary-file writer and the upload through it serve
// the other remote writes too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "json/decode.h"
#include "ssh/sftp_client.h"

namespace qv {

inline constexpr std::size_t kRemoteWriteChunk = 131'072;

struct SftpWriteResult {
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::string content_hash;
};

struct TempWriteOutcome {
  SftpAttributes attributes;  // the temporary file's final STAT
  std::uint64_t chunks = 0;
  std::uint64_t write_requests = 0;
  std::uint64_t estimated_round_trips = 0;
};

// Creates or truncates `temp_path`, writes the bytes in 128 KiB chunks and
// checks the size the server reports. Does not remove the file on failure.
// Throws AppError.
TempWriteOutcome write_remote_temp_file(SftpClient& client, const std::string& temp_path, std::string_view bytes,
                                        std::optional<std::uint32_t> wanted_permissions);

// A lock with one permit whose waiters are served in arrival order.
class FifoLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The queue of saves of one path text (shared by all sessions).
std::shared_ptr<FifoLock> lock_remote_write_path(std::string_view path);

AppError atomic_write_error(const SftpError& error, std::string_view path);
// file_changed for the path unless the bytes hash to the expected text.
void check_unchanged_since_open(std::string_view path, std::string_view bytes, std::string_view expected_hash);

// Moves the finished temporary file onto the target. Where the server offers
// posix-rename the target is replaced atomically and never missing;
// elsewhere the target is removed first, since the plain rename refuses an
// existing name. Returns whether a REMOVE was sent. Throws SftpError of the
// rename.
bool replace_with_temp(SftpClient& client, const std::string& temp_path, const std::string& target);

// The checked save. Throws AppError.
SftpWriteResult save_remote_file_checked(SftpClient& client, const std::string& path, std::string_view text,
                                         bool allow_empty_overwrite, std::string_view expected_hash);

// Writes the bytes through a temporary sibling and puts it in place of the
// target; the attributes the writer saw. Throws AppError.
SftpAttributes upload_file_via_temp(SftpClient& client, const std::string& target, std::string_view bytes);

}  // namespace qv

template <>
struct qv::json::Codec<qv::SftpWriteResult> : qv::json::Record<qv::SftpWriteResult> {
  static constexpr std::string_view name = "SftpWriteResult";
  static constexpr auto fields =
      std::tuple{Field{"size", &SftpWriteResult::size}, Field{"modifiedAt", &SftpWriteResult::modified_at},
                 Field{"contentHash", &SftpWriteResult::content_hash}};
};

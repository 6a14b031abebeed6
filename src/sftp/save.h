// Saving text into an existing remote file without overwriting a change made
// since the user opened it and without leaving a half-written target: a
// per-path queue, the conflict checks, a temporary file beside the target and
// the replacement. The temporary-file writer and the upload through it serve
// the other remote writes too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "json/codec_fwd.h"
#include "ssh/sftp_client.h"

namespace qv {

class KeyedLocks;

inline constexpr std::size_t kRemoteWriteChunk = 131'072;

struct SftpWriteResult {
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;
  std::string content_hash;
};

// Where a written file's content comes from: each call gives the next piece,
// valid until the next call; an empty piece ends the content. It may throw to
// stop the write (a cancelled transfer, a failed local read).
using RemoteWritePieces = std::function<std::string_view()>;
// Told the bytes written so far after each piece.
using RemoteWriteProgress = std::function<void(std::uint64_t written)>;

// An in-memory content in pieces of 128 KiB. `bytes` must outlive the pieces.
RemoteWritePieces pieces_of(std::string_view bytes);

struct TempWriteOutcome {
  SftpAttributes attributes;  // the temporary file's final STAT
  std::uint64_t bytes = 0;
  std::uint64_t pieces = 0;
  std::uint64_t write_requests = 0;
  std::uint64_t round_trips = 0;  // estimated
};

// Creates or truncates `temp_path` (with `wanted_permissions` when given),
// streams the pieces into it with several writes in flight, closes it and
// checks the size the server reports. Does not remove the file on failure.
// `call` bounds the OPEN and the writes (a cancel wakes them). Refusals name
// `shown_path` (the target the user gave) when it is not empty, never a name
// the user has not seen. Throws AppError, or what the pieces or the progress
// throw.
TempWriteOutcome write_remote_temp_file(SftpClient& client, const std::string& temp_path,
                                        const RemoteWritePieces& pieces,
                                        std::optional<std::uint32_t> wanted_permissions = std::nullopt,
                                        const RemoteWriteProgress& progress = nullptr, const SftpCall& call = {},
                                        std::string_view shown_path = {});

// Removes a file whose removal is only clean-up: a failure is left to the
// caller's own report.
void remove_remote_quietly(SftpClient& client, const std::string& path);

AppError atomic_write_error(const SftpError& error, std::string_view path);
// file_changed for the path unless the bytes hash to the expected text.
void check_unchanged_since_open(std::string_view path, std::string_view bytes, std::string_view expected_hash);

// Moves the finished temporary file onto the target. Where the server offers
// posix-rename the target is replaced atomically and never missing;
// elsewhere the target is removed first, since the plain rename refuses an
// existing name. Returns whether a REMOVE was sent. Throws SftpError of the
// rename.
bool replace_with_temp(SftpClient& client, const std::string& temp_path, const std::string& target);

// Writes `bytes` into a temporary sibling of `path` (given `wanted` permission
// bits, set again when the server's umask narrowed them), verifies it and
// puts it in the path's place; the temporary file never outlives a failure
// before the replacement. Throws AppError.
TempWriteOutcome replace_keeping_mode(SftpClient& client, const std::string& path, std::string_view bytes,
                                      std::optional<std::uint32_t> wanted);

// The checked save. Saves of one path text (whatever the session) queue in
// arrival order under its lock in `saves`. Throws AppError.
SftpWriteResult save_remote_file_checked(SftpClient& client, KeyedLocks& saves, const std::string& path,
                                         std::string_view text, bool allow_empty_overwrite,
                                         std::string_view expected_hash);

// Writes the content into a temporary sibling of the target, then puts it in
// the target's place; `call` bounds the temporary file's writes. Throws
// AppError, or what the pieces or the progress throw; the temporary file
// never outlives a failure that left the target untouched.
TempWriteOutcome upload_via_temp(SftpClient& client, const std::string& target, const RemoteWritePieces& pieces,
                                 const RemoteWriteProgress& progress = nullptr, const SftpCall& call = {});

}  // namespace qv

template <>
struct qv::json::Codec<qv::SftpWriteResult> : qv::json::Declared<qv::SftpWriteResult> {};
QV_JSON_DECLARED(qv::SftpWriteResult)

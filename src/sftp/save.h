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
#include <utility>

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
  SftpAttributes attributes;  // the FSTAT of the temporary file's handle before its close
  std::uint64_t bytes = 0;
  std::uint64_t pieces = 0;
  std::uint64_t write_requests = 0;
  std::uint64_t round_trips = 0;  // estimated
};

// Creates `temp_path` only when nothing has that name (SSH_FXF_EXCL), so
// that it is certainly this write's own file, readable and writable by its
// owner alone while the pieces stream into it with several writes in
// flight; once complete it takes its final mode on the open handle:
// `wanted_permissions`, or what the server gives a new file when none is
// wanted (found once per client by a probe with an empty file of its own).
// On a server that refuses to change an open file's mode the file is
// created with its final mode instead. Checks the size through the
// handle, whatever its name leads to by then, and closes it. Does not remove
// the file on failure. `call` bounds the requests (a cancel wakes them).
// Refusals name `shown_path` (the target the user gave) when it is not
// empty, never a name the user has not seen. Throws AppError, or what the
// pieces or the progress throw.
TempWriteOutcome write_remote_temp_file(SftpClient& client, const std::string& temp_path,
                                        const RemoteWritePieces& pieces,
                                        std::optional<std::uint32_t> wanted_permissions = std::nullopt,
                                        const RemoteWriteProgress& progress = nullptr, const SftpCall& call = {},
                                        std::string_view shown_path = {});
// The account as the server knows it: the owner the server gives a file
// the account creates, learned (with what it gives a new file) once per
// client by the probe write_remote_temp_file makes, here in `folder` when
// not yet made. None when the server names no owner, or `folder` takes no
// new file (the next call then asks again).
std::optional<std::uint32_t> remote_account_uid(SftpClient& client, const std::string& folder,
                                                const SftpCall& call = {});
// The name of a temporary file beside `path`.
std::string remote_temp_path(std::string_view path);
// The name of a temporary file for the file named `name`, in the same folder:
// the name's first bytes (cut on a character boundary when the whole name
// would pass the 255 bytes a name may have), the mark ".tervanel-tmp-" and
// a fresh UUID.
std::string remote_temp_name(std::string_view name);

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

struct CheckedReplaceOutcome {
  SftpAttributes replaced;  // of the file whose bytes were checked
  TempWriteOutcome written;
};

// How a checked save reaches its file. Without one it goes by the path's
// name at every step; a save confined to a folder checks at each step that
// the name still leads to the file it opened (see place/sftp_root_files.h).
class RemoteSaveAccess {
 public:
  virtual ~RemoteSaveAccess() = default;
  // The file's attributes and all its bytes, as one file.
  virtual std::pair<SftpAttributes, std::string> read_current(const std::string& path) = 0;
  // The path's attributes now.
  virtual SftpAttributes stat(const std::string& path) = 0;
  // Puts `bytes` in the path's place, with the permission bits when given.
  virtual TempWriteOutcome replace(const std::string& path, std::string_view bytes,
                                   std::optional<std::uint32_t> wanted) = 0;
  // The save's checks and replacement as one step where the file lies: the
  // path's file must hold bytes that hash to `expected_hash`, and still be
  // that file, unchanged, when `bytes` take its place with its permission
  // bits. Nothing, with nothing changed, when its bytes hash otherwise, and
  // at once from an access without such a step: the save then takes its
  // steps one by one. Throws AppError as those steps would.
  virtual std::optional<CheckedReplaceOutcome> replace_if_unchanged(const std::string& path,
                                                                    std::string_view expected_hash,
                                                                    std::string_view bytes) {
    return std::nullopt;
  }
  // Whether replace_if_unchanged is such a step: its nothing then means
  // that the file changed, and the save's last step is that one too, for
  // the file as read_current read it.
  virtual bool replaces_where_it_lies() const { return false; }
};

// The application's locks of remote saves, by path text: the key of its
// state handle, as other handles are KeyedLocks too.
struct RemoteSaveLocks {
  using Handle = KeyedLocks;
};

// The checked save. Saves of one path text (whatever the session) queue in
// arrival order under its lock in `saves`. `base`: the bytes whose hash is
// `expected_hash`, as the caller read them, with which an access that
// checks the file where it lies saves in one step. Throws AppError.
SftpWriteResult save_remote_file_checked(SftpClient& client, KeyedLocks& saves, const std::string& path,
                                         std::string_view text, bool allow_empty_overwrite,
                                         std::string_view expected_hash, RemoteSaveAccess* access = nullptr,
                                         std::optional<std::string_view> base = std::nullopt);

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

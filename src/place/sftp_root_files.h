// Files below one folder of an SSH server, named by absolute server paths.
//
// SFTP opens, stats and renames by name only, so a folder on the way can be
// swapped for a link to somewhere else between one request and the next: a
// path checked inside the folder may be opened outside it a moment later.
// Each read and write here is therefore checked again once its file is open
// and its bytes moved: the server's resolution of the file's folder and of
// the file must still be the checked path, and the attributes of the open
// handle must be those the path leads to now (with lstat and stat). A write
// goes into a temporary file that only it can have made (an exclusive
// create beside the target, under a fresh name), which is renamed onto the
// target only after those checks, so a rename through a swapped folder finds
// no such file and changes nothing. Any difference refuses the call, and a
// temporary file it made is removed wherever it landed.
//
// A replacement made for a file as it was read (replace_if_unchanged)
// writes every byte first, then reads the file the name holds, holds it by a
// second name and reads it again after the rename: a change in between puts
// the file back.
//
// A listing opens the folder by the walk that passes each folder twice (see
// anchored), and afterwards the folder must still resolve to itself with the
// attributes it was listed with. A deletion never removes by the name it was
// asked for: it first moves the target to a fresh, unguessable name in the
// same folder, checks that this name holds, inside the root, the very object
// that was checked, and only then removes it (a folder's entries the same way,
// at every level). Whatever the move reached instead is put back.
//
// This narrows the race to what SFTP leaves open (a swap that comes and goes
// between two of the checking requests while every attribute stays equal);
// an open-by-handle walk, as openat gives locally, does not exist in SFTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.h"
#include "runtime/waits.h"
#include "sftp/listing.h"
#include "sftp/save.h"
#include "ssh/sftp_client.h"

namespace qv {

// How long a request on a name reached through real folders only is tried
// again while it fails the way a folder swapped for a link makes it fail, so
// that a swapping process the scheduler leaves in one state for a while is
// outlasted (a swap that stays fails every try).
inline constexpr NamedWait kSwappedRetryWindow{"sftp_root.swapped_retry_window", std::chrono::milliseconds(250)};

// An absolute path without empty, "." or ".." segments (and no trailing
// slash): the form the server's canonical answers take.
bool is_canonical_remote_path(std::string_view path);
// The folder holding a canonical path ("/" for "/x"), and its last name.
std::string remote_folder_of(const std::string& path);
std::string remote_name_of(const std::string& path);

// The refusal of a folder that someone besides the account and root can
// change, named by its path.
AppError shared_folder_error(std::string_view folder);
// The refusals of a write into a folder below the root that another user
// owns, or that lies in `parent`, which others may write to without the
// sticky bit (so another user may have put it there), each named with its
// owner.
AppError foreign_folder_error(std::string_view folder, std::string_view owner);
AppError open_parent_folder_error(std::string_view folder, std::string_view owner, std::string_view parent);
// What a read or write answers for a FIFO, a socket or a device.
AppError special_file_error();
// The refusal of a deletion that met a mount point, named as shown.
AppError mount_point_error(std::string_view shown);

class SftpRootFiles final : public RemoteSaveAccess {
 public:
  using OutsideError = AppError (*)();

  // `root` is the folder's canonical server path; `outside` makes the
  // refusal of a path that leads out of it (or whose way changed meanwhile).
  // `call` bounds every request.
  SftpRootFiles(SftpClient& client, std::string root, OutsideError outside, SftpCall call = {});

  // Without a shell on the server nothing can act relative to a folder it
  // holds open, so a folder that others may change can always be swapped
  // between two requests. From this call on, each read, write, listing and
  // deletion first checks every folder from "/" down to what it touches, as
  // OpenSSH's StrictModes checks the way to authorized_keys: owned by the
  // account or root and writable by no group or other user, or sticky with
  // the next name owned by the account or root. A folder that fails ends
  // the call with shared_folder_error. The account is who the server says
  // it is: the owner it gives a file the account creates (asked once per
  // session with an empty file of its own in the root, else in the login's
  // folder); where it cannot tell, only root's folders pass.
  void require_private_folders() { private_only_ = true; }

  // The server's canonical form of `path` (its last component may be
  // missing), which must lie inside the root. Throws the refusal, or the
  // mapped SFTP error.
  std::string resolve(const std::string& path);

  struct FileBytes {
    SftpAttributes attributes;  // of the open handle, once read
    std::string bytes;
  };
  // A canonical path's file read whole through one handle. A folder is
  // refused ("Isso é uma pasta, não um arquivo."), a FIFO, socket or device
  // with special_file_error, a file over `limit` bytes with file_too_large;
  // a missing one is not found, checked like a read. A file that reports no
  // size, or more than it holds (those of /proc and /sys), gives what it
  // holds when it stays as it was.
  FileBytes read(const std::string& path, std::uint64_t limit);

  // A new file at the canonical path with the bytes; the path must still be
  // free when the file is put there (file_changed otherwise).
  TempWriteOutcome create(const std::string& path, std::string_view bytes);

  // The entries of a folder inside the root, each named by `path` and its
  // name. Refused when the folder did not stay itself while it was read; a
  // missing one is not found.
  std::vector<SftpDirEntry> list(const std::string& path);

  // Removes a file, a link or a folder with everything under it, inside the
  // root only. Refused when the way to anything it meant to remove led
  // elsewhere, and at a folder on another file system than its parent
  // (mount_point_error, where the server tells file systems apart; the
  // system refuses to move any mount point, which every folder is before it
  // is emptied); a failure after part of a folder is gone says, in its
  // message, how much went and where the rest is.
  void remove(const std::string& path);

  // The checked save's steps on a canonical path. A replacement carries
  // `wanted` over (without set-id bits) only onto a file of the account's
  // own; otherwise the new file has the account's default mode.
  std::pair<SftpAttributes, std::string> read_current(const std::string& path) override;
  SftpAttributes stat(const std::string& path) override;
  TempWriteOutcome replace(const std::string& path, std::string_view bytes,
                           std::optional<std::uint32_t> wanted) override;
  // For the file read() read last: `bytes` go whole into a new file beside
  // it (with its permission bits as replace() carries them over); then the
  // file the name holds, held by a second name where the server offers
  // hard links, must be read as it was (attributes and the hash
  // `expected_hash`) before the new file takes the name, and still after,
  // or it takes its name back. Nothing, with the name holding the file it
  // held, when the file is not as it was read. Throws AppError as
  // replace() does, and file_changed when a file that changed in the
  // moment before the rename could not take its name back (saying where
  // it is).
  std::optional<CheckedReplaceOutcome> replace_if_unchanged(const std::string& path,
                                                            std::string_view expected_hash,
                                                            std::string_view bytes) override;
  bool replaces_where_it_lies() const override { return true; }

 private:
  TempWriteOutcome put(const std::string& path, std::string_view bytes, std::optional<std::uint32_t> wanted,
                       bool replacing);
  // A new file `temp` beside `path` with the bytes, checked in place; gone
  // again on failure.
  TempWriteOutcome write_temp(const std::string& temp, const std::string& path, std::string_view bytes,
                              std::optional<std::uint32_t> wanted);
  // `temp` takes the name `path`, replacing what is there when `replacing`.
  void take_name(const std::string& temp, const std::string& path, bool replacing);
  // read() without keeping what it read.
  FileBytes read_file(const std::string& path, std::uint64_t limit);
  // The account as the server knows it (the owner it gives a file the
  // account creates), once asked.
  std::optional<std::uint32_t> account_uid();
  bool owned_by_account(const SftpAttributes& attributes);
  // Refuses unless `folder` still resolves to itself.
  void check_folder(const std::string& folder);
  // Refuses unless the path still leads, inside the root, to a file with
  // exactly these attributes.
  void check_reached(const std::string& path, const SftpAttributes& opened);
  // Removes a file this object created under a name no other file has,
  // wherever the folder led when it was made. `made`: whether it surely
  // exists (else a first miss with nothing pointing elsewhere ends it).
  void remove_own(const std::string& path, bool made);
  [[noreturn]] void refuse();
  // With require_private_folders: refuses unless each folder above `path`
  // passes (see there). A folder on the way that is missing fails as a
  // missing `shown` (the listing's error with `listing`).
  // `itself`: the path is a folder whose entries are acted on, checked too
  // (as check_private_folder does).
  void check_private_way(const std::string& path, const std::string& shown, bool listing = false,
                         bool itself = false);
  // With require_private_folders: refuses a folder whose entries are acted
  // on (a deletion's) unless its owner is trusted and no group or other
  // user may write to it.
  void check_private_folder(const std::string& shown, const SftpAttributes& folder);
  bool trusted_owner(const SftpAttributes& attributes);
  // The canonical path with each folder below the root walked twice
  // ("c/../c"): a link's ".." leads to the parent of what it names, so one
  // request reaches the file only through real folders (unless a swap falls
  // between the two steps of that one walk). The path itself on a server
  // that refuses "..".
  // `itself`: the last segment walked twice as well (for a folder opened as
  // such).
  std::string anchored(const std::string& path, bool itself = false);
  // Whether the plain name finds something (with lstat unless `follow`).
  bool exists_by_name(const std::string& path, bool follow = true);
  // Keeps where a folder was seen to lead instead of itself.
  void remember_elsewhere(const std::string& resolved);
  // Asks where the folder leads now, and keeps it when elsewhere.
  void look_where(const std::string& folder);
  // One rename, atomic where the server offers it.
  void move(const std::string& from, const std::string& to);
  // A canonical path's attributes without following a final link; missing
  // (not found, shown as `shown`) only where the plain name finds nothing too.
  SftpAttributes lstat_checked(const std::string& path, const std::string& shown);
  // Moves `path`, which had `expected`, to a fresh name in its folder and
  // returns that name once it is checked to hold the same object inside the
  // root; nothing when the path is gone. Refuses (having put back what the
  // move reached) otherwise.
  std::optional<std::string> set_aside(const std::string& path, const SftpAttributes& expected,
                                       const std::string& shown);
  // The checks of set_aside once `path` was moved to `aside`; `moved`: the
  // attributes already read there, if any.
  void check_aside(const std::string& path, const std::string& aside, const SftpAttributes& expected,
                   const std::string& shown, std::optional<SftpAttributes> moved);
  // Sets aside, checks and removes the files (and links) among a folder's
  // entries with their requests in flight together, leaving its folders in
  // `entries`; any step that does not go through goes the one-by-one way.
  // Counts what it removed in `removed`.
  void remove_files(const std::string& folder, const std::string& shown, std::vector<SftpName>& entries,
                    std::uint64_t& removed, std::string& failing);
  // After a move of `path` to `aside` that went through a swapped folder,
  // finds what it moved where the folder led: the target itself goes back
  // to `path`, anything else back under its name there. Whether it found it.
  bool put_back_elsewhere(const std::string& aside, const std::string& path, const SftpAttributes& expected,
                          const std::string& shown);
  // Moves a set-aside object (or one named `from` as is) back to its own
  // name, which must be free. Whether it could.
  bool put_back(const std::string& aside, const std::string& path, bool folder);
  bool put_back_from(const std::string& from, const std::string& path, bool folder);
  // Gives `from` the name `to` when `to` is free. Throws SftpError.
  void relink(const std::string& from, const std::string& to, bool folder);
  // Refuses a folder (named `shown`) whose file system is not its parent's,
  // where the server tells which file system holds a path.
  void check_same_file_system(const std::string& folder, const std::string& shown);
  // Removes a set-aside file or link, or empty folder.
  void remove_aside(const std::string& aside, bool folder);
  // A set-aside folder's content, then the folder. `path` is where it came
  // from (empty for the root itself, which stays where it is).
  void remove_tree(const std::string& aside, const std::string& path, const std::string& shown);

  SftpClient& client_;
  std::string root_;
  OutsideError outside_;
  SftpCall call_;
  // Where the checks saw a folder lead instead of itself, for finding a file
  // made there.
  std::vector<std::string> elsewhere_;
  bool private_only_ = false;
  // The account's id, once asked; folders already found private.
  std::optional<std::optional<std::uint32_t>> account_uid_;
  // The file read() read last, with the attributes it ended with.
  struct LastRead {
    std::string path;
    SftpAttributes attributes;
  };
  std::optional<LastRead> last_read_;
  std::vector<std::string> private_folders_;
  // Whether the server was asked how it takes "..", and whether it refused it.
  bool probed_ = false;
  bool unanchored_ = false;
};

}  // namespace qv

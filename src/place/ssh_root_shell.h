// Listings, reads, writes and deletions below one folder of an SSH server,
// done by a POSIX shell on the server that entered the folder once and
// checked where it landed.
//
// SFTP names every file by a path that the server walks again for each
// request, so a folder on the way swapped for a link (to a folder of the
// same name elsewhere, say) can send any request outside. A shell instead
// keeps its current folder as the folder itself: `cd -P` into the folder,
// then the physical path it records must be the checked canonical path
// inside the root, and from then on every name is relative to that folder
// and is never looked up through the path again. GNU rm walks a tree
// relative to each level it opened and never follows a link, so a swap below
// the folder cannot lead it out either.
//
// Within the folder, a name may still change under the call when others can
// write there. So a read opens its file only once the folder says the name
// holds a regular file, with an open that neither follows a link nor waits
// (a FIFO swapped in meanwhile cannot hold it), under a limit the server
// itself enforces, and keeps the bytes only when the name still holds that
// very file, as large as the bytes read. A write's bytes go, on the
// channel's standard input, only into a file the shell created in the folder
// for its owner alone and exclusively (under a fresh, unguessable name),
// which takes its final mode through its open descriptor and then its name
// by a rename in the same folder; and only into a folder that no user but
// the account and root can have put there: one they own, in no folder
// (below the root) that others may write to without the sticky bit. A
// replacement holds the file it replaces by a second link and reads it
// again through that link once the new file has the name, putting it back
// when it is not the file as it was read. A deletion stays on the file
// system of the folder it deletes.
//
// The script goes to /bin/sh, whatever the login shell is, with every
// outside name quoted as one word, so any byte of a name reaches the server
// as it is: on the standard input of a shell started ahead, which a
// start-up file of the login shell that reads that input first cannot make
// run anything else (the script then goes to a new shell), or on the
// command line of a new shell, whose standard input then holds only the
// bytes a write puts. Servers without a POSIX shell or GNU coreutils and
// findutils (an account limited to SFTP, BusyBox) do not get this route; the
// probe that tells is asked once per session, and again after a probe the
// shell did not answer in time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/app_error.h"
#include "place/process.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "sftp/listing.h"
#include "sftp/save.h"
#include "ssh/sftp_client.h"
#include "ssh_exec/ssh_exec.h"

namespace qv {

class SshSessionRegistry;

// How long the probe of a session's shell may take, and one script's run.
inline constexpr NamedWait kRootShellProbeWait{"place.root_shell.probe", std::chrono::seconds(10)};
inline constexpr NamedWait kRootShellRunWait{"place.root_shell.run", std::chrono::seconds(120)};
// How long the server lets the read of one file take: a slower one ends
// there, with its process on the server.
inline constexpr NamedWait kRootShellFileWait{"place.root_shell.file", std::chrono::seconds(30)};

// The answer when a folder's content or the way to it changed while a call
// acted on it.
AppError folder_changed_error(std::string_view path);

// The last sentence of a deletion that stopped part-way: how many of the
// items of `shown` it had removed (empty when none).
std::string removed_before_note(std::uint64_t removed, std::string_view shown);

// Shells started ahead of their scripts, at most one waiting per session,
// so that a call does not wait for the server to open a channel and start
// the login shell and /bin/sh. Kept by whoever runs the calls; each waiting
// shell is one channel and one idle process on its server.
class SshRootShellSpares : public std::enable_shared_from_this<SshRootShellSpares> {
 public:
  static std::shared_ptr<SshRootShellSpares> create() { return std::shared_ptr<SshRootShellSpares>(new SshRootShellSpares()); }
  // The session's waiting shell, if there is one, once the one on its way
  // (if any) is there, by `deadline` and until `cancel` fires; another one
  // is started meanwhile either way.
  std::optional<RemoteCommand> take(const std::shared_ptr<SshSessionRegistry>& sessions, const std::string& session_id,
                                    Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr);

 private:
  SshRootShellSpares() = default;
  std::mutex mutex_;
  std::condition_variable delivered_;
  std::map<std::string, RemoteCommand> waiting_;
  std::set<std::string> starting_;
};

// Runs `script` (POSIX sh) to its end on the connected session
// `session_id`, as run_remote_line runs a line: on the shell `spares` has
// waiting, with the script on its standard input, when there is one; on a
// new shell, with the script on its command line, when there is none or
// that shell ran nothing of it (a start-up file of its login shell read its
// input first, or it had ended). `rest` is what the script reads on its
// standard input (RemoteCommand::posix_shell_input); without it the
// script's input ends at once. Throws AppError as run_remote_line does.
PlaceCommandOutput run_posix_script(const std::shared_ptr<SshSessionRegistry>& sessions,
                                    const std::string& session_id, SshRootShellSpares* spares,
                                    std::string_view script, std::optional<std::string_view> rest,
                                    PlaceRunOptions options, const CancellationToken& cancel = CancellationToken());

class SshRootShell final : public RemoteSaveAccess {
 public:
  using OutsideError = AppError (*)();

  // The shell of the connected session `session_id`, when its account has
  // one (asked once per session); none otherwise. `root` is the canonical
  // server path of the folder the calls stay in; `outside` makes the refusal
  // of a path that leads out of it. Throws AppError: not found for a session
  // that is not connected, the time-out error when the shell gave the
  // probe no answer in time (which decides nothing for the session).
  // With `spares`, its scripts go to shells started ahead.
  static std::optional<SshRootShell> of_session(const std::shared_ptr<SshSessionRegistry>& sessions,
                                                const std::string& session_id, std::string root, OutsideError outside,
                                                const CancellationToken& cancel = CancellationToken(),
                                                std::shared_ptr<SshRootShellSpares> spares = nullptr);

  // Removes the canonical `path` (a file, a link or a folder with everything
  // under it) by its name inside its folder, once that folder was entered
  // and checked; the root itself by its name in its parent. `shown` names it
  // in messages. The removal stays on the file system of that folder: a
  // folder that is, or holds, a mount point is refused naming it. Throws
  // AppError: not found, the refusal, permission denied, the mount point's
  // refusal or folder_changed_error (with how much went when part of a
  // folder did).
  void remove(const std::string& path, const std::string& shown);

  struct Listing {
    std::vector<SftpDirEntry> entries;
    // When the folder held more names than one run's output keeps: how many
    // it holds (more than `entries`), the entries being those that came.
    std::optional<std::uint64_t> cut_from;
  };
  // The entries of the canonical `folder` inside the root as the folder,
  // once entered and checked, holds them, each named by `shown` and its
  // name, in display order. Throws AppError: the listing's own errors for a
  // folder that is missing or cannot be read, the refusal, or
  // folder_changed_error when names changed while it was read.
  Listing list(const std::string& folder, const std::string& shown);

  struct FileBytes {
    SftpAttributes attributes;  // of the file that was read
    std::string bytes;
  };
  // The regular file the canonical `path` names in its folder, entered and
  // checked, read whole; over `limit` bytes refused with file_too_large. A
  // file that reports a size of 0 (as those of /proc and /sys do) gives the
  // bytes it gives, up to the limit. Throws AppError: not found, "Isso é uma
  // pasta, não um arquivo." for a folder, special_file_error for a FIFO, a
  // socket or a device, permission denied, the refusal,
  // folder_changed_error when another file or a link took the name under
  // the read, file_changed when the file changed while read (or the open met
  // something else for a moment, such as a FIFO), the time-out error past
  // kRootShellFileWait.
  FileBytes read(const std::string& path, std::uint64_t limit, const std::string& shown);

  // Puts `bytes` at the canonical `path` through a file created in its
  // folder, with the permission bits `wanted`, or without them the account's
  // default mode for a new file; `replacing` replaces what the name holds,
  // otherwise the name must still be free (file_changed then). A
  // replacement takes `wanted` (without set-id bits) only when the account
  // owns the file it replaces, else the default mode. Refused, before any
  // byte goes there, when a folder between the root and the file is another
  // user's or lies in a folder others may write to without the sticky bit
  // (foreign_folder_error, open_parent_folder_error). Throws AppError.
  TempWriteOutcome write(const std::string& path, std::string_view bytes, std::optional<std::uint32_t> wanted,
                         bool replacing);

  // The checked save's steps on a canonical path.
  std::pair<SftpAttributes, std::string> read_current(const std::string& path) override;
  // The name's own attributes, without following a link.
  SftpAttributes stat(const std::string& path) override;
  TempWriteOutcome replace(const std::string& path, std::string_view bytes,
                           std::optional<std::uint32_t> wanted) override;
  // The save's checks and its replacement in one script, for the file this
  // shell read last: `bytes` go in whole as write() puts them, take its
  // permission bits (as a replacing write() carries them over) and then its
  // name, while a second link holds the file replaced; read through that
  // link, it must still be the file that was read (its bytes hashing to
  // `expected_hash`, its facts to the nanosecond of its modification), or
  // it takes its name back. Where the system refuses that link, the checks
  // come just before the rename instead. Nothing, with the name holding the
  // file it held, otherwise, or for a path it did not read last. Throws
  // AppError: the time-out error past kRootShellFileWait, file_changed when
  // a file that changed in the moment before the rename could not take its
  // name back (saying where it is), and write()'s errors.
  std::optional<CheckedReplaceOutcome> replace_if_unchanged(const std::string& path,
                                                            std::string_view expected_hash,
                                                            std::string_view bytes) override;
  bool replaces_where_it_lies() const override { return true; }

 private:
  SshRootShell(std::shared_ptr<SshSessionRegistry> sessions, std::string session_id, std::string root,
               OutsideError outside, const CancellationToken& cancel, std::shared_ptr<SshRootShellSpares> spares);

  struct Ran {
    int exit_code = -1;
    std::string out;
    std::string err;
    bool truncated = false;  // output past the run's limit was dropped
  };
  // Runs the script; with `rest`, the script reads it as its standard input.
  Ran run(const std::string& script, std::chrono::milliseconds limit,
          std::optional<std::string_view> rest = std::nullopt);
  // Throws what a script's end means alike for every script: the refusal
  // when it entered a folder other than the checked one, not found when the
  // name was not in it, and the error of a folder of `shown` it could not
  // enter.
  void check_entered(const Ran& ran, const std::string& shown) const;
  // Throws what a read's end other than 0 means, for those ends a read
  // script has; returns on the others.
  void throw_read_failure(const Ran& ran, const std::string& shown) const;
  // Throws what a write's end other than 0 means.
  [[noreturn]] void throw_write_failure(const Ran& ran, const std::string& path, std::uint64_t size) const;
  // The new file's facts line, after the mode, as the write's outcome.
  static TempWriteOutcome written_outcome(std::string_view line, const Ran& ran, const std::string& path,
                                          std::uint64_t size);
  // Refuses a path outside the root, or the root itself unless `root_too`.
  void check_inside(const std::string& path, bool root_too) const;

  // The file read() read last, by its canonical path, with the line of
  // facts it ended with.
  struct LastRead {
    std::string path;
    std::string facts;
    SftpAttributes attributes;
  };
  std::optional<LastRead> last_read_;

  std::shared_ptr<SshSessionRegistry> sessions_;
  std::shared_ptr<SshRootShellSpares> spares_;
  std::string session_id_;
  std::string root_;
  OutsideError outside_;
  CancellationToken cancel_;
};

}  // namespace qv

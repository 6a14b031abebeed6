// Deletions and listings below one folder of an SSH server, done by a POSIX
// shell on the server that entered the folder once and checked where it
// landed.
//
// SFTP names every file by a path that the server walks again for each
// request, so a folder on the way swapped for a link (to a folder of the
// same name elsewhere, say) can send any request outside. A shell instead
// keeps its current folder as the folder itself: `cd -P` into the folder,
// then `pwd -P` must print the checked canonical path inside the root, and
// from then on every name is relative to that folder and is never looked up
// through the path again. GNU rm walks a tree relative to each level it
// opened and never follows a link, so a swap below the folder cannot lead it
// out either.
//
// The script goes to /bin/sh on its standard input (the login shell only
// starts it) with every outside name quoted as one word, so any byte of a
// name reaches the server as it is. Servers without a POSIX shell or GNU
// coreutils (an account limited to SFTP, BusyBox) do not get this route;
// the probe that tells is asked once per session.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "place/sftp_root_files.h"
#include "ssh/sftp_client.h"
#include "ssh_exec/ssh_exec.h"

namespace qv {

class SshSessionRegistry;

// How long the probe of a session's shell may take, and one script's run.
inline constexpr NamedWait kRootShellProbeWait{"place.root_shell.probe", std::chrono::seconds(10)};
inline constexpr NamedWait kRootShellRunWait{"place.root_shell.run", std::chrono::seconds(120)};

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
  // The session's waiting shell, if there is one; another one is started
  // meanwhile either way.
  std::optional<RemoteCommand> take(const std::shared_ptr<SshSessionRegistry>& sessions, const std::string& session_id);

 private:
  SshRootShellSpares() = default;
  std::mutex mutex_;
  std::map<std::string, RemoteCommand> waiting_;
  std::set<std::string> starting_;
};

class SshRootShell {
 public:
  using OutsideError = AppError (*)();

  // The shell of the connected session `session_id`, when its account has
  // one (asked once per session); none otherwise. `root` is the canonical
  // server path of the folder the calls stay in; `outside` makes the refusal
  // of a path that leads out of it. Throws AppError only for a session that
  // is not connected.
  // With `spares`, its scripts go to shells started ahead.
  static std::optional<SshRootShell> of_session(const std::shared_ptr<SshSessionRegistry>& sessions,
                                                const std::string& session_id, std::string root, OutsideError outside,
                                                const CancellationToken& cancel = CancellationToken(),
                                                std::shared_ptr<SshRootShellSpares> spares = nullptr);

  // Removes the canonical `path` (a file, a link or a folder with everything
  // under it) by its name inside its folder, once that folder was entered
  // and checked; the root itself by its name in its parent. `shown` names it
  // in messages. Throws AppError: not found, the refusal, permission denied
  // or folder_changed_error (with how much went when part of a folder did).
  void remove(const std::string& path, const std::string& shown);

  // Starts reading what the canonical `folder` holds once entered and
  // checked, and gives the check of a listing of it read meanwhile: it
  // refuses unless the listing ("." and ".." aside) holds exactly the names
  // the folder holds, each with the same type and mode, size, modification
  // time and owner. The check throws folder_changed_error, the refusal, or
  // AppError.
  SftpRootFiles::ListingCheck listing_check(const std::string& folder, const std::string& shown);

  // Refuses unless the canonical `path` names, in its folder entered and
  // checked, a regular file (not a link) with exactly these attributes: the
  // file a handle opened by its path was that one. Throws
  // folder_changed_error, the refusal, or AppError.
  void confirm_file(const std::string& path, const SftpAttributes& opened, const std::string& shown);

  // Gives the file `from` the name `to`, both canonical names of one folder,
  // by a rename relative to that folder once entered and checked: replacing
  // what `to` names, or only when nothing does (file_changed_error then).
  // Throws AppError.
  void move_in_folder(const std::string& from, const std::string& to, bool replacing);

 private:
  SshRootShell(std::shared_ptr<SshSessionRegistry> sessions, std::string session_id, std::string root,
               OutsideError outside, const CancellationToken& cancel, std::shared_ptr<SshRootShellSpares> spares);

  struct Ran {
    int exit_code = -1;
    std::string out;
    std::string err;
  };
  Ran run(const std::string& script, std::chrono::milliseconds limit);
  void confirm(const std::string& folder, const Ran& ran, const std::vector<SftpName>& names,
               const std::string& shown);

  std::shared_ptr<SshSessionRegistry> sessions_;
  std::shared_ptr<SshRootShellSpares> spares_;
  std::string session_id_;
  std::string root_;
  OutsideError outside_;
  CancellationToken cancel_;
};

}  // namespace qv

#include "place/ssh_root_shell.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "logging/log.h"
#include "place/place.h"
#include "place/process.h"
#include "place/sftp_root_files.h"
#include "place/ssh_root_output.h"
#include "sftp/errors.h"
#include "ssh/session_registry.h"
#include "runtime/deadline.h"
#include "sftp/remote_values.h"
#include "runtime/task_pool.h"
#include "text/shell_quote.h"

namespace qv {
namespace {

using text::shell_quote;

// How a script ends besides 0, for its caller to tell apart (away from the
// statuses of `timeout`, 124 to 127 and 137).
enum ScriptExit : int {
  kCannotEnter = kPlaceCannotEnter,  // the folder could not be entered (missing, not a folder, forbidden)
  kNotItself = kPlaceNotItself,      // entered, but it was not the checked folder
  kNameMissing = 5,   // the name is not in the folder
  kNotRemoved = 6,    // the name is still there after the removals
  kNotListed = 7,     // the names could not all be looked up
  kNotAFile = 8,      // the name holds something other than a regular file or a link
  kNameIsLink = 9,    // the name holds a link
  kCannotOpen = 10,   // the file could not be looked up
  kTooLarge = 12,     // the file is larger than the read's limit
  kReadFailed = 13,   // the name's file could not be opened or read whole
  kCannotCreate = 14, // the new file could not be created in the folder
  kWriteFailed = 15,  // the bytes could not all be written
  kModeNotKept = 16,  // the file did not take the wanted permission bits
  kIncomplete = 17,   // the file does not hold as many bytes as were sent
  kNotMoved = 18,     // the file could not take its name
  kNotAsRead = 19,    // the name does not hold the file as it was read
};

// `timeout`'s own statuses for a command it ended at its limit (the script
// ends with the first).
constexpr int kTimedOut = 124;
constexpr int kTimedOutKilled = 137;

constexpr std::string_view kProbeAnswer = "QV-ROOT-SHELL\n";

// The probe: a POSIX shell whose cd takes -P and records the physical path
// in PWD, GNU coreutils' rm (its walk relative to each level), stat that
// takes "-" for its standard input, and the other programs of the scripts,
// and GNU findutils' find (-printf).
constexpr std::string_view kProbeScript =
    "LC_ALL=C; export LC_ALL\n"
    "cd -P -- / || exit 1\n"
    "[ \"$PWD\" = / ] || exit 1\n"
    "case \"$(rm --version 2>/dev/null)\" in *'GNU coreutils'*) ;; *) exit 1 ;; esac\n"
    "case \"$(find --version 2>/dev/null)\" in *'GNU findutils'*) ;; *) exit 1 ;; esac\n"
    "for p in timeout stat head cat chmod mv ln dd sha256sum; do command -v \"$p\" >/dev/null || exit 1; done\n"
    "stat -c %s - </dev/null >/dev/null 2>&1 || exit 1\n"
    "printf 'QV-ROOT-SHELL\\n'\n";

// Enters `folder` and checks that the shell's folder is it, as every
// command run in a place does.
std::string enter_script(const std::string& folder) {
  return "LC_ALL=C; export LC_ALL; unset CDPATH\n" + place_enter_script(folder);
}

// Removes the name with rm -rf (a link goes alone, a folder with its tree),
// again while something of it is left (a tree changing under rm's walk), and
// tells with its exit whether the name is gone. Each removed item is one
// line of rm -v's output.
std::string remove_script(const std::string& name) {
  const std::string quoted = shell_quote("./" + name);
  return fmt::format(
      "[ -e {name} ] || [ -h {name} ] || exit {missing}\n"
      "n=0\n"
      "while :; do\n"
      "  rm -rfv -- {name}\n"
      "  [ -e {name} ] || [ -h {name} ] || exit 0\n"
      "  n=$((n + 1))\n"
      "  [ \"$n\" -lt 4 ] || exit {left}\n"
      "done\n",
      fmt::arg("name", quoted), fmt::arg("missing", static_cast<int>(kNameMissing)),
      fmt::arg("left", static_cast<int>(kNotRemoved)));
}

// Every name of the folder with its type, permission bits, size,
// modification time and owner, each field ended by a NUL. find looks each
// entry up relative to the folder it entered, without following links.
constexpr std::string_view kListScript =
    "find . -mindepth 1 -maxdepth 1 -printf '%P\\0%y\\0%m\\0%s\\0%T@\\0%U\\0%G\\0' || exit 7\n";

// A duration as `timeout` takes it: seconds with a decimal fraction.
std::string seconds_text(std::chrono::milliseconds wait) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, wait.count()));
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// What the read and write scripts tell of a file, one line: device, inode,
// mode in hexadecimal, size, modification time, owner and group.
constexpr std::string_view kFactsFormat = "%d %i %f %s %Y %u %g";

// Reads the name once its folder says it is a regular file (the name's own
// facts, looked up without following a link). The open that follows neither
// follows a link nor waits (dd's nofollow and nonblock): a FIFO swapped in
// meanwhile gives its bytes at once or none, and a slow read ends at a limit
// the server enforces (timeout). The facts come first, then the bytes, then
// a line feed and the name's facts again, which must be the same file with
// as many bytes as were read.
std::string read_script(const std::string& name, std::optional<std::uint64_t> limit,
                        std::chrono::milliseconds wait) {
  const std::string size_check =
      limit ? fmt::format("[ \"$4\" -le {} ] || exit {}\n", *limit, static_cast<int>(kTooLarge)) : std::string();
  return fmt::format(
      "s=$(stat -c \"{facts}\" -- {name}) || exit {missing}\n"
      "set -- $s\n"
      "case $3 in\n"
      "  8[0-9a-f][0-9a-f][0-9a-f]) ;;\n"
      "  a[0-9a-f][0-9a-f][0-9a-f]) exit {link} ;;\n"
      "  *) exit {not_a_file} ;;\n"
      "esac\n"
      "printf '%s\\n' \"$s\"\n"
      "{size_check}"
      "timeout -k 1 {secs} dd if={name} iflag=nofollow,nonblock bs=131072 status=none || {{\n"
      "  r=$?\n"
      "  [ \"$r\" -eq {timed_out} ] || [ \"$r\" -eq {killed} ] && exit {timed_out}\n"
      "  exit {read_failed}\n"
      "}}\n"
      "printf '\\n'\n"
      "exec stat -c \"{facts}\" -- {name}\n",
      fmt::arg("name", shell_quote("./" + name)), fmt::arg("facts", kFactsFormat),
      fmt::arg("missing", static_cast<int>(kNameMissing)), fmt::arg("link", static_cast<int>(kNameIsLink)),
      fmt::arg("not_a_file", static_cast<int>(kNotAFile)), fmt::arg("size_check", size_check),
      fmt::arg("secs", seconds_text(wait)), fmt::arg("timed_out", kTimedOut), fmt::arg("killed", kTimedOutKilled),
      fmt::arg("read_failed", static_cast<int>(kReadFailed)));
}

// Writes the script's standard input into a new file of the folder: created
// under the fresh name `temp` by the shell itself, for the owner alone
// (umask 077), with noclobber, which creates a name that nothing has
// exclusively; and nothing can have it, since nobody knows the name before
// the file exists. So the bytes go nowhere but into this file, through its
// descriptor. The file then takes its mode
// through that descriptor (the wanted bits, or the account's default for a
// new file), is checked to hold every byte, and only then takes the name.
// Its facts are the output's one line.
std::string write_script(const std::string& name, const std::string& temp, std::uint64_t size,
                         std::optional<std::uint32_t> wanted, bool replacing) {
  const std::string t = shell_quote("./" + temp);
  const std::string n = shell_quote("./" + name);
  const auto give_up = [&](ScriptExit code) {
    return fmt::format("{{ rm -f -- {}; exit {}; }}", t, static_cast<int>(code));
  };
  std::string script;
  if (!wanted) script += "u=$(umask)\n";
  script += fmt::format(
      "umask 077\n"
      "set -C\n"
      "command exec 3>{t} || exit {cannot_create}\n"
      "set +C\n"
      "cat >&3 || {write_failed}\n",
      fmt::arg("t", t), fmt::arg("cannot_create", static_cast<int>(kCannotCreate)),
      fmt::arg("write_failed", give_up(kWriteFailed)));
  if (wanted) {
    script += fmt::format("chmod {:o} /dev/fd/3 || {}\n", *wanted, give_up(kModeNotKept));
  } else {
    script += fmt::format("umask \"$u\"\nchmod =rw /dev/fd/3 || {}\n", give_up(kModeNotKept));
  }
  script += fmt::format(
      "s=$(stat -L -c \"%a {facts}\" /dev/fd/3) || {incomplete}\n"
      "printf '%s\\n' \"$s\"\n"
      "set -- $s\n"
      "[ \"$5\" = {size} ] || {incomplete}\n",
      fmt::arg("facts", kFactsFormat), fmt::arg("incomplete", give_up(kIncomplete)), fmt::arg("size", size));
  if (wanted) script += fmt::format("[ \"$1\" = {:o} ] || {}\n", *wanted, give_up(kModeNotKept));
  if (replacing) {
    // -T: a target that is a folder (or a link to one) is never entered.
    script += fmt::format("mv -fT -- {} {} || {}\n", t, n, give_up(kNotMoved));
  } else {
    // A second link fails on a taken name; the first then goes.
    script += fmt::format("ln -T -- {} {} || {}\nrm -f -- {}\n", t, n, give_up(kNotMoved), t);
  }
  return script;
}

// The checked save's steps in one script, where the file lies, for a file
// the shell read moments before: `as_read` is the line of facts the read
// ended with (after the mode in octal), `expected` the hash of its bytes.
// The new file is made as a write makes it, and the bytes stream into it
// while the name's file is hashed, read the way a read reads it (no link
// followed, no wait, the server's limit) once the folder says the name
// holds a regular file. Only when those bytes hash to `expected`, and the
// name still holds that file with the facts it was read with once the new
// file is complete, does the new file take the read file's permission
// bits and then the name; otherwise it goes and the script says so, before
// the name was touched. The output is the facts the name and the new file
// have just before the rename, one line each.
std::string checked_replace_script(const std::string& name, const std::string& temp, std::uint64_t size,
                                   std::string_view expected, std::string_view as_read, std::uint32_t mode,
                                   std::chrono::milliseconds wait) {
  const std::string t = shell_quote("./" + temp);
  const std::string n = shell_quote("./" + name);
  const auto give_up = [&](int code) { return fmt::format("{{ rm -f -- {}; exit {}; }}", t, code); };
  // The bytes go to the new file from a job of their own, whose standard
  // input would otherwise be the null device. dd's status comes out ahead
  // of the digest: sha256sum ends only once the side of the pipe that
  // writes it has closed, after that status.
  return fmt::format(
      "[ -f {n} ] && [ ! -h {n} ] || exit {not_as_read}\n"
      "umask 077\n"
      "set -C\n"
      "command exec 3>{t} || exit {cannot_create}\n"
      "set +C\n"
      "exec 5<&0\n"
      "cat <&5 >&3 &\n"
      "c=$!\n"
      "h=$( {{ {{ timeout -k 1 {secs} dd if={n} iflag=nofollow,nonblock bs=131072 status=none; echo \"$?\" >&4; }} "
      "| sha256sum; }} 4>&1 )\n"
      "set -- $h\n"
      "case $1 in\n"
      "  {timed_out}|{killed}) kill \"$c\" 2>/dev/null; {timed_out_exit} ;;\n"
      "esac\n"
      "[ \"$#\" -eq 3 ] && [ \"$1\" = 0 ] && [ \"$2\" = {expected} ] || {{ kill \"$c\" 2>/dev/null; {other} }}\n"
      "wait \"$c\" || {write_failed}\n"
      "chmod {mode:o} /dev/fd/3 || {mode_not_kept}\n"
      "w=$(stat -c \"%a {facts}\" -- {n} - <&3)\n"
      "printf '%s\\n' \"$w\"\n"
      "case $w in\n"
      "  {as_read}'\n'*) ;;\n"
      "  *) {other} ;;\n"
      "esac\n"
      "set -- $w\n"
      "[ \"${{13}}\" = {size} ] || {incomplete}\n"
      "[ \"$9\" = {mode:o} ] || {mode_not_kept}\n"
      "mv -fT -- {t} {n} || {not_moved}\n",
      fmt::arg("n", n), fmt::arg("t", t), fmt::arg("facts", kFactsFormat),
      fmt::arg("not_as_read", static_cast<int>(kNotAsRead)), fmt::arg("secs", seconds_text(wait)),
      fmt::arg("timed_out", kTimedOut), fmt::arg("killed", kTimedOutKilled),
      fmt::arg("timed_out_exit", give_up(kTimedOut)),
      fmt::arg("expected", shell_quote(expected)), fmt::arg("other", give_up(kNotAsRead)),
      fmt::arg("cannot_create", static_cast<int>(kCannotCreate)), fmt::arg("write_failed", give_up(kWriteFailed)),
      fmt::arg("mode", mode), fmt::arg("mode_not_kept", give_up(kModeNotKept)),
      fmt::arg("as_read", shell_quote(fmt::format("{:o} {}", mode, as_read))), fmt::arg("size", size),
      fmt::arg("incomplete", give_up(kIncomplete)), fmt::arg("not_moved", give_up(kNotMoved)));
}

// The name's own facts, without following a link.
std::string stat_script(const std::string& name) {
  return fmt::format(
      "[ -e {name} ] || [ -h {name} ] || exit {missing}\n"
      "stat -c \"{facts}\" -- {name} || exit {failed}\n",
      fmt::arg("name", shell_quote("./" + name)), fmt::arg("missing", static_cast<int>(kNameMissing)),
      fmt::arg("facts", kFactsFormat), fmt::arg("failed", static_cast<int>(kCannotOpen)));
}

bool says_permission_denied(std::string_view err) { return err.find("Permission denied") != std::string_view::npos; }

// The path rm names in its first refusal, when it wrote it plainly quoted
// (a name with an apostrophe or a control character is written otherwise):
// "rm: cannot remove './a/b': Permission denied".
std::optional<std::string> refused_path(std::string_view err, const std::string& folder) {
  constexpr std::string_view kStart = "rm: cannot remove '";
  const std::size_t at = err.find(kStart);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = err.substr(at + kStart.size());
  const std::size_t end = rest.find('\'');
  if (end == std::string_view::npos || !rest.substr(end).starts_with("': ")) return std::nullopt;
  std::string_view relative = rest.substr(0, end);
  if (!relative.starts_with("./") || relative.find('\n') != std::string_view::npos) return std::nullopt;
  relative.remove_prefix(2);
  return child_path(folder, relative);
}

std::uint64_t removed_lines(std::string_view out) {
  std::uint64_t count = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    if (out.substr(at, end - at).starts_with("removed ")) ++count;
    at = end + 1;
  }
  return count;
}

}  // namespace

AppError folder_changed_error(std::string_view path) {
  return new_app_error(AppErrorKind::FileChanged,
                       fmt::format("\"{}\" mudou enquanto a ferramenta agia sobre ele. Tente de novo.", path));
}

std::string removed_before_note(std::uint64_t removed, std::string_view shown) {
  if (removed == 0) return {};
  return fmt::format("Antes disso, {} {} de \"{}\" já {} excluído{}.", removed, removed == 1 ? "item" : "itens", shown,
                     removed == 1 ? "tinha sido" : "tinham sido", removed == 1 ? "" : "s");
}

std::optional<RemoteCommand> SshRootShellSpares::take(const std::shared_ptr<SshSessionRegistry>& sessions,
                                                      const std::string& session_id, Deadline deadline,
                                                      const CancellationToken* cancel) {
  std::optional<RemoteCommand> taken;
  // Shells of sessions that ended since go with them: closed outside the lock.
  std::vector<RemoteCommand> ended;
  {
    const CancelRegistration woken = cancel ? cancel->on_cancel([this] {
      std::lock_guard lock(mutex_);
      delivered_.notify_all();
    })
                                            : CancelRegistration();
    std::unique_lock lock(mutex_);
    // A shell on its way is there sooner than a new one would be: its start
    // ends, one way or the other, within its own limit.
    const auto there = [&] {
      return waiting_.contains(session_id) || !starting_.contains(session_id) || (cancel && cancel->is_cancelled());
    };
    if (deadline == kNoDeadline) {
      delivered_.wait(lock, there);
    } else {
      delivered_.wait_until(lock, deadline, there);
    }
    if (auto node = waiting_.extract(session_id)) taken.emplace(std::move(node.mapped()));
    sessions->sessions->read([&](const auto& entries) {
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        const auto entry = entries.find(it->first);
        if (entry != entries.end() && entry->second.is_connected()) {
          ++it;
          continue;
        }
        ended.push_back(std::move(it->second));
        it = waiting_.erase(it);
      }
    });
    if (!starting_.insert(session_id).second) return taken;
  }
  task_pool().spawn([weak = weak_from_this(), sessions, session_id] {
    std::optional<RemoteCommand> started;
    try {
      started.emplace(RemoteCommand::start_posix_shell(*sessions, session_id,
                                                       deadline_after(kRootShellProbeWait.get()), nullptr, true));
    } catch (const std::exception&) {
      // None waits then; the next call starts its own.
    }
    const std::shared_ptr<SshRootShellSpares> spares = weak.lock();
    if (!spares) return;
    std::lock_guard lock(spares->mutex_);
    spares->starting_.erase(session_id);
    if (started && !spares->waiting_.contains(session_id)) spares->waiting_.emplace(session_id, std::move(*started));
    spares->delivered_.notify_all();
  });
  return taken;
}

SshRootShell::SshRootShell(std::shared_ptr<SshSessionRegistry> sessions, std::string session_id, std::string root,
                           OutsideError outside, const CancellationToken& cancel,
                           std::shared_ptr<SshRootShellSpares> spares)
    : sessions_(std::move(sessions)),
      spares_(std::move(spares)),
      session_id_(std::move(session_id)),
      root_(std::move(root)),
      outside_(outside),
      cancel_(cancel) {
  while (root_.size() > 1 && root_.ends_with('/')) root_.pop_back();
  if (root_.empty()) root_ = "/";
}

std::optional<SshRootShell> SshRootShell::of_session(const std::shared_ptr<SshSessionRegistry>& sessions,
                                                     const std::string& session_id, std::string root,
                                                     OutsideError outside, const CancellationToken& cancel,
                                                     std::shared_ptr<SshRootShellSpares> spares) {
  const std::shared_ptr<SshShellProbe> probe =
      sessions->sessions->read([&](const auto& entries) -> std::shared_ptr<SshShellProbe> {
        const auto it = entries.find(session_id);
        return it == entries.end() ? nullptr : it->second.shell_probe;
      });
  if (!probe) throw not_found_error("sessão SSH conectada");
  SshRootShell shell(sessions, session_id, std::move(root), outside, cancel, std::move(spares));
  std::lock_guard lock(probe->mutex);
  if (!probe->usable) {
    bool usable = false;
    try {
      // Asked without a shell started ahead, which an account without one
      // would only keep waiting.
      SshRootShell asking = shell;
      asking.spares_ = nullptr;
      const Ran ran = asking.run(std::string(kProbeScript), kRootShellProbeWait.get());
      usable = ran.exit_code == 0 && ran.out == kProbeAnswer;
    } catch (const AppError& error) {
      // A call dropped meanwhile, or a shell that gave no answer in time,
      // decides nothing for the session: the next call asks again.
      if (error.kind == AppErrorKind::Canceled || error.kind == AppErrorKind::Timeout) throw;
      usable = false;
    }
    log::info(log::kSshSession, "rota de shell das ferramentas remotas",
              {{"session_id", session_id}, {"usable", usable ? "sim" : "não"}});
    probe->usable = usable;
  }
  if (!*probe->usable) return std::nullopt;
  return shell;
}

PlaceCommandOutput run_posix_script(const std::shared_ptr<SshSessionRegistry>& sessions,
                                    const std::string& session_id, SshRootShellSpares* spares,
                                    std::string_view script, std::optional<std::string_view> rest,
                                    PlaceRunOptions options, const CancellationToken& cancel) {
  options.keep_input_open = false;
  // The shell started ahead and a new one share the run's limit.
  const Deadline deadline = options.timeout ? deadline_after(*options.timeout) : kNoDeadline;
  const auto left = [&] {
    if (deadline == kNoDeadline) return;
    options.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now()));
  };
  if (spares) {
    if (std::optional<RemoteCommand> spare = spares->take(sessions, session_id, deadline, &cancel)) {
      const std::string input = spare->posix_shell_input(script, rest);
      options.input = input;
      left();
      try {
        PlaceCommandOutput ran = run_started_remote_line(std::move(*spare), options, cancel);
        // A shell gone before its script came, or one whose input a start-up
        // file of the login shell read first, ran nothing of it: a new one
        // runs it below.
        const bool ran_nothing =
            !ran.signal && ran.stdout_bytes.empty() && !ran.timed_out && !ran.cancelled &&
            ((!ran.exit_code && ran.stderr_bytes.empty()) || ran.exit_code == RemoteCommand::kNoScript);
        if (!ran_nothing) return ran;
      } catch (const AppError& error) {
        // The script could not be handed over: nothing of it ran.
        if (error.kind == AppErrorKind::Canceled) throw;
      }
    }
  }
  // A new shell gets the script on its command line, so that its standard
  // input is only `rest` (nothing when there is none), which no start-up
  // file reading it can take the script from.
  options.input = rest.value_or(std::string_view());
  left();
  return run_remote_line(*sessions, session_id, script, options, cancel);
}

SshRootShell::Ran SshRootShell::run(const std::string& script, std::chrono::milliseconds limit,
                                     std::optional<std::string_view> rest) {
  PlaceRunOptions options;
  options.timeout = limit;
  options.wait_for_reply = true;
  PlaceCommandOutput ran = run_posix_script(sessions_, session_id_, spares_.get(), script, rest, options, cancel_);
  if (ran.cancelled || cancel_.is_cancelled()) throw new_app_error(AppErrorKind::Canceled, "Comando cancelado.");
  if (ran.timed_out) throw timeout_error();
  return Ran{ran.exit_code.value_or(-1), std::move(ran.stdout_bytes), std::move(ran.stderr_bytes)};
}

void SshRootShell::check_inside(const std::string& path, bool root_too) const {
  if (!remote_path_is_within(root_, path) || (!root_too && path == root_)) throw outside_();
}

void SshRootShell::check_entered(const Ran& ran, const std::string& shown, bool listing) const {
  if (ran.exit_code == kNotItself) throw outside_();
  if (ran.exit_code == kNameMissing) throw not_found_error(shown);
  if (ran.exit_code != kCannotEnter) return;
  if (says_permission_denied(ran.err)) throw permission_denied_error(shown);
  if (listing) throw map_sftp_list_error(SftpError(SftpError::Kind::Status, ran.err, kSftpNoSuchFile), shown);
  throw not_found_error(shown);
}

void SshRootShell::remove(const std::string& path, const std::string& shown) {
  if (!remote_path_is_within(root_, path) || path == "/") throw outside_();
  const std::string folder = remote_folder_of(path);
  // The root goes by its name in its parent; anything else by its name in a
  // folder inside the root.
  if (path != root_ && !remote_path_is_within(root_, folder)) throw outside_();
  const Ran ran = run(enter_script(folder) + remove_script(remote_name_of(path)), kRootShellRunWait.get());
  check_entered(ran, shown, false);
  switch (ran.exit_code) {
    case 0:
      return;
    case kNotRemoved: {
      // The item rm could not remove, by the name it was asked for below
      // `shown`.
      std::string failing = shown;
      if (const std::optional<std::string> refused = refused_path(ran.err, folder)) {
        std::string_view base = shown;
        while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
        if (remote_path_is_within(path, *refused)) failing = std::string(base) + refused->substr(path.size());
      }
      AppError error =
          says_permission_denied(ran.err) ? permission_denied_error(failing) : folder_changed_error(shown);
      const std::string note = removed_before_note(removed_lines(ran.out), shown);
      if (!note.empty()) error.message = fmt::format("{} {}", error.message, note);
      throw error;
    }
    default:
      throw internal_error(fmt::format("exclusão pelo shell de {} terminou com {}: {}", path, ran.exit_code, ran.err));
  }
}

std::vector<SftpDirEntry> SshRootShell::list(const std::string& folder, const std::string& shown) {
  check_inside(folder, true);
  const auto start = std::chrono::steady_clock::now();
  const Ran ran = run(enter_script(folder) + std::string(kListScript), kRootShellRunWait.get());
  check_entered(ran, shown, true);
  switch (ran.exit_code) {
    case 0:
      break;
    case kNotListed:
      // find reads the folder it entered: beyond a folder it may not read,
      // it fails only on a name that went while it looked it up.
      if (says_permission_denied(ran.err)) throw permission_denied_error(shown);
      throw folder_changed_error(shown);
    default:
      throw internal_error(fmt::format("listagem pelo shell de {} terminou com {}: {}", folder, ran.exit_code, ran.err));
  }
  std::optional<std::vector<SftpName>> names = parse_root_shell_listing(ran.out);
  if (!names) throw internal_error(fmt::format("listagem pelo shell de {} ilegível", folder));
  // The span the listing's step always had, with the one call it made.
  sessions_->performance->record("ssh.sftp.readdir", elapsed_ms(start), 0, 1, 1);
  return sftp_dir_entries(shown, std::move(*names));
}

void SshRootShell::throw_read_failure(const Ran& ran, const std::string& shown) const {
  switch (ran.exit_code) {
    case kNotAFile:
      throw not_a_file_error();
    case kNameIsLink:
      // The name, resolved before the call, holds a link now.
      throw folder_changed_error(shown);
    case kTimedOut:
      throw timeout_error();
    case kReadFailed:
      if (says_permission_denied(ran.err)) throw permission_denied_error(shown);
      // A link or a FIFO with a writer that took the name after the check.
      throw folder_changed_error(shown);
    default:
      return;
  }
}

SshRootShell::FileBytes SshRootShell::read(const std::string& path, std::uint64_t limit, const std::string& shown) {
  check_inside(path, false);
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::uint64_t> bound = limit == UINT64_MAX ? std::nullopt : std::optional(limit);
  const std::chrono::milliseconds wait = kRootShellFileWait.get();
  Ran ran = run(enter_script(remote_folder_of(path)) + read_script(remote_name_of(path), bound, wait),
                std::max(kRootShellRunWait.get(), wait + std::chrono::seconds(5)));
  check_entered(ran, shown, false);
  if (ran.exit_code == kTooLarge) {
    // The facts of the file, which came first.
    const std::optional<RootShellFacts> facts =
        parse_root_shell_facts(std::string_view(ran.out).substr(0, ran.out.find('\n')));
    if (facts && facts->attributes.size) throw file_too_large_error(*facts->attributes.size, limit);
  }
  if (ran.exit_code != 0) {
    throw_read_failure(ran, shown);
    throw internal_error(fmt::format("leitura pelo shell de {} terminou com {}: {}", path, ran.exit_code, ran.err));
  }
  const std::optional<RootShellRead> read = split_root_shell_read(ran.out);
  if (!read) throw internal_error(fmt::format("leitura pelo shell de {} ilegível", path));
  // Another file under the name since the check.
  if (read->after.device != read->before.device || read->after.inode != read->before.inode ||
      read->after.attributes.permissions != read->before.attributes.permissions) {
    throw folder_changed_error(shown);
  }
  // Changed while it was read, or the open met something else for a moment
  // (a FIFO gives no bytes, or others): the bytes may not be the file's.
  const SftpAttributes& before = read->before.attributes;
  if (read->bytes.size() != before.size || read->after.attributes.size != before.size ||
      read->after.attributes.mtime != before.mtime) {
    throw file_changed_error(shown);
  }
  // The bytes stay where the run put them.
  const std::size_t at = static_cast<std::size_t>(read->bytes.data() - ran.out.data());
  const std::size_t size = read->bytes.size();
  // The spans the read's step always had, with the one call it made.
  sessions_->performance->record("ssh.sftp.read", elapsed_ms(start), size, 1, 1);
  sessions_->performance->record("ssh.file.read", elapsed_ms(start), size, 1, 1);
  // The closing line of facts, after the bytes and their line feed.
  std::string facts = ran.out.substr(at + size + 1);
  if (facts.ends_with('\n')) facts.pop_back();
  last_read_ = LastRead{path, std::move(facts), read->after.attributes};
  FileBytes file{read->after.attributes, std::move(ran.out)};
  file.bytes.resize(at + size);
  file.bytes.erase(0, at);
  return file;
}

TempWriteOutcome SshRootShell::write(const std::string& path, std::string_view bytes,
                                     std::optional<std::uint32_t> wanted, bool replacing) {
  check_inside(path, false);
  const std::string name = remote_name_of(path);
  const std::string temp = remote_temp_name(name);
  const Ran ran = run(enter_script(remote_folder_of(path)) + write_script(name, temp, bytes.size(), wanted, replacing),
                      kRootShellRunWait.get(), std::optional<std::string_view>(bytes));
  check_entered(ran, path, false);
  if (ran.exit_code != 0) throw_write_failure(ran, path, bytes.size());
  std::string_view line = ran.out;
  if (line.ends_with('\n')) line.remove_suffix(1);
  return written_outcome(line, ran, path, bytes.size());
}

void SshRootShell::throw_write_failure(const Ran& ran, const std::string& path, std::uint64_t size) const {
  switch (ran.exit_code) {
    case kCannotCreate:
      if (says_permission_denied(ran.err)) throw permission_denied_error(path);
      throw folder_changed_error(path);
    case kWriteFailed:
      throw internal_error(fmt::format("gravação pelo shell de {} falhou: {}", path, ran.err));
    case kModeNotKept:
      throw internal_error(fmt::format("o servidor não preservou as permissões de {} no arquivo temporário", path));
    case kIncomplete:
      throw internal_error(
          fmt::format("gravação incompleta em {}: esperado {} bytes, o servidor informou {}", path, size, ran.out));
    case kNotMoved:
      if (says_permission_denied(ran.err)) throw permission_denied_error(path);
      // The name, or the file made for it, changed meanwhile: a name taken
      // by another file, a folder, or the new file moved away.
      throw file_changed_error(path);
    default:
      throw internal_error(fmt::format("gravação pelo shell de {} terminou com {}: {}", path, ran.exit_code, ran.err));
  }
}

TempWriteOutcome SshRootShell::written_outcome(std::string_view line, const Ran& ran, const std::string& path,
                                               std::uint64_t size) {
  const std::optional<RootShellFacts> written = parse_root_shell_facts(line, 1);
  if (!written) throw internal_error(fmt::format("gravação pelo shell de {} ilegível: {}", path, ran.out));
  TempWriteOutcome outcome;
  outcome.attributes = written->attributes;
  outcome.bytes = size;
  outcome.pieces = size == 0 ? 0 : 1;
  outcome.write_requests = outcome.pieces;
  outcome.round_trips = 1;
  return outcome;
}

std::optional<CheckedReplaceOutcome> SshRootShell::replace_if_unchanged(const std::string& path,
                                                                        std::string_view expected_hash,
                                                                        std::string_view bytes) {
  // Only the file this shell read last, as it read it.
  if (!last_read_ || last_read_->path != path || !last_read_->attributes.permissions) return std::nullopt;
  check_inside(path, false);
  const std::string name = remote_name_of(path);
  const std::chrono::milliseconds wait = kRootShellFileWait.get();
  const Ran ran = run(enter_script(remote_folder_of(path)) +
                          checked_replace_script(name, remote_temp_name(name), bytes.size(), expected_hash,
                                                 last_read_->facts, *last_read_->attributes.permissions & 07777, wait),
                      std::max(kRootShellRunWait.get(), wait + std::chrono::seconds(5)),
                      std::optional<std::string_view>(bytes));
  check_entered(ran, path, false);
  switch (ran.exit_code) {
    case 0:
      break;
    case kNotAsRead:
      return std::nullopt;
    case kTimedOut:
      throw timeout_error();
    default:
      throw_write_failure(ran, path, bytes.size());
  }
  // The name's facts, then the new file's.
  std::string_view written = ran.out;
  const std::size_t second = written.find('\n');
  if (second == std::string_view::npos || !written.ends_with('\n')) {
    throw internal_error(fmt::format("gravação conferida pelo shell de {} ilegível: {}", path, ran.out));
  }
  written = written.substr(second + 1, written.size() - second - 2);
  return CheckedReplaceOutcome{last_read_->attributes, written_outcome(written, ran, path, bytes.size())};
}

std::pair<SftpAttributes, std::string> SshRootShell::read_current(const std::string& path) {
  FileBytes current = read(path, UINT64_MAX, path);
  return {std::move(current.attributes), std::move(current.bytes)};
}

SftpAttributes SshRootShell::stat(const std::string& path) {
  check_inside(path, false);
  const Ran ran =
      run(enter_script(remote_folder_of(path)) + stat_script(remote_name_of(path)), kRootShellRunWait.get());
  check_entered(ran, path, false);
  switch (ran.exit_code) {
    case 0:
      break;
    case kCannotOpen:
      if (says_permission_denied(ran.err)) throw permission_denied_error(path);
      throw folder_changed_error(path);
    default:
      throw internal_error(fmt::format("consulta pelo shell de {} terminou com {}: {}", path, ran.exit_code, ran.err));
  }
  std::string_view line = ran.out;
  if (line.ends_with('\n')) line.remove_suffix(1);
  const std::optional<RootShellFacts> facts = parse_root_shell_facts(line);
  if (!facts) throw internal_error(fmt::format("consulta pelo shell de {} ilegível: {}", path, ran.out));
  return facts->attributes;
}

TempWriteOutcome SshRootShell::replace(const std::string& path, std::string_view bytes,
                                       std::optional<std::uint32_t> wanted) {
  return write(path, bytes, wanted, true);
}

}  // namespace qv

#include "place/ssh_root_shell.h"

#include <algorithm>
#include <charconv>
#include <functional>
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
  kNotAFile = 8,      // the name holds a folder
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
  kForeignFolder = 20,   // a folder on the way below the root is not one only the account or root put there
  kSpecialFile = 21,     // the name holds a FIFO, a socket or a device
  kMountPoint = 22,      // a deletion met a mount point
  kChangedAtRename = 23, // the file changed in the moment before the rename and was put back
  kNotPutBack = 25,      // the same, and it could not be put back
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

// A physical path as the kernel writes it in /proc/self/mountinfo: space,
// tab, line feed and backslash as a backslash and three octal digits.
std::string mountinfo_escaped(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Removes the name with rm -rf (a link goes alone, a folder with its tree),
// again while something of it is left (a tree changing under rm's walk), and
// tells with its exit whether the name is gone. Each removed item is one
// line of rm -v's output. A deletion stays on the file system of the folder
// it entered: a folder that is a mount point, or holds one (a bind mount of
// a folder elsewhere included, which shares its file system's device), as
// the shell's own /proc/self/mountinfo lists them, is refused before
// anything goes, with the mount point's path as the system writes it (where
// there is no such list, a folder on another device than the folder it is
// in); rm's walk never crosses to another device either, for a mount that
// comes meanwhile. `physical` is the name's path as the folder's checked
// path gives it.
std::string remove_script(const std::string& name, const std::string& physical) {
  const std::string quoted = shell_quote("./" + name);
  const std::string mount = shell_quote(mountinfo_escaped(physical));
  return fmt::format(
      "[ -e {name} ] || [ -h {name} ] || exit {missing}\n"
      "if [ ! -d {name} ] || [ -h {name} ]; then\n"
      "  :\n"
      "elif [ -r /proc/self/mountinfo ]; then\n"
      "  while read -r _ _ _ _ m _; do\n"
      "    case $m in {mount}|{mount}/*) printf '%s\\n' \"$m\"; exit {mount_point} ;; esac\n"
      "  done </proc/self/mountinfo\n"
      "else\n"
      "  set -- $(stat -c %d -- . {name})\n"
      "  [ \"$#\" -eq 2 ] && [ \"$1\" = \"$2\" ] || {{ printf '%s\\n' {mount}; exit {mount_point}; }}\n"
      "fi\n"
      "n=0\n"
      "while :; do\n"
      "  rm -rfv --one-file-system -- {name}\n"
      "  [ -e {name} ] || [ -h {name} ] || exit 0\n"
      "  n=$((n + 1))\n"
      "  [ \"$n\" -lt 4 ] || exit {left}\n"
      "done\n",
      fmt::arg("name", quoted), fmt::arg("mount", mount), fmt::arg("missing", static_cast<int>(kNameMissing)),
      fmt::arg("mount_point", static_cast<int>(kMountPoint)), fmt::arg("left", static_cast<int>(kNotRemoved)));
}

// Every name of the folder with its type, permission bits, size,
// modification time and owner, each field ended by a NUL. find looks each
// entry up relative to the folder it entered, without following links.
constexpr std::string_view kListScript =
    "find . -mindepth 1 -maxdepth 1 -printf '%P\\0%y\\0%m\\0%s\\0%T@\\0%U\\0%G\\0' || exit 7\n";
// How many names the folder holds, for a listing whose output was cut.
constexpr std::string_view kCountScript = "find . -mindepth 1 -maxdepth 1 -printf x | wc -c || exit 7\n";

// A duration as `timeout` takes it: seconds with a decimal fraction.
std::string seconds_text(std::chrono::milliseconds wait) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, wait.count()));
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// What the read and write scripts tell of a file, one line: device, inode,
// mode in hexadecimal, size, modification and status-change times with
// their nanoseconds, owner and group. The status-change time moves with
// every change of the file, its bytes, mode or times, and no program can
// set it back.
constexpr std::string_view kFactsFormat = "%d %i %f %s %.9Y %.9Z %u %g";

// The name's type from its facts ($3, the mode in hexadecimal): a regular
// file goes on; a link, a folder and anything else end the script, each with
// its status.
std::string type_case() {
  return fmt::format(
      "case $3 in\n"
      "  8[0-9a-f][0-9a-f][0-9a-f]) ;;\n"
      "  a[0-9a-f][0-9a-f][0-9a-f]) exit {link} ;;\n"
      "  4[0-9a-f][0-9a-f][0-9a-f]) exit {folder} ;;\n"
      "  *) exit {special} ;;\n"
      "esac\n",
      fmt::arg("link", static_cast<int>(kNameIsLink)), fmt::arg("folder", static_cast<int>(kNotAFile)),
      fmt::arg("special", static_cast<int>(kSpecialFile)));
}

// Reads the name once its folder says it is a regular file (the name's own
// facts, looked up without following a link). The open that follows neither
// follows a link nor waits (dd's nofollow and nonblock): a FIFO swapped in
// meanwhile gives its bytes at once or none, and a slow read ends at a limit
// the server enforces (timeout). The facts come first, then the bytes, then
// a line feed and the name's facts again, which must be the same file with
// as many bytes as were read. With a limit, no more than one byte past it is
// read, whatever size the file reports (files of /proc and /sys report 0).
std::string read_script(const std::string& name, std::optional<std::uint64_t> limit,
                        std::chrono::milliseconds wait) {
  const std::string size_check =
      limit ? fmt::format("[ \"$4\" -le {} ] || exit {}\n", *limit, static_cast<int>(kTooLarge)) : std::string();
  const std::string bound = limit ? fmt::format(",count_bytes count={}", *limit + 1) : std::string();
  return fmt::format(
      "s=$(stat -c \"{facts}\" -- {name}) || exit {missing}\n"
      "set -- $s\n"
      "{type_case}"
      "printf '%s\\n' \"$s\"\n"
      "{size_check}"
      "timeout -k 1 {secs} dd if={name} iflag=nofollow,nonblock{bound} bs=131072 status=none || {{\n"
      "  r=$?\n"
      "  [ \"$r\" -eq {timed_out} ] || [ \"$r\" -eq {killed} ] && exit {timed_out}\n"
      "  exit {read_failed}\n"
      "}}\n"
      "printf '\\n'\n"
      "exec stat -c \"{facts}\" -- {name}\n",
      fmt::arg("name", shell_quote("./" + name)), fmt::arg("facts", kFactsFormat),
      fmt::arg("missing", static_cast<int>(kNameMissing)), fmt::arg("type_case", type_case()),
      fmt::arg("size_check", size_check), fmt::arg("bound", bound), fmt::arg("secs", seconds_text(wait)),
      fmt::arg("timed_out", kTimedOut), fmt::arg("killed", kTimedOutKilled),
      fmt::arg("read_failed", static_cast<int>(kReadFailed)));
}

// The folders a write's bytes go into, checked before the write makes
// anything there: the entered folder and each folder above it up to `depth`
// levels (those below the root) must be the account's or root's, the
// account being who the server runs the script as, and none may lie in a
// folder that others may write to without the sticky bit, where another
// user could have put it in place. Such folders, once found so, stay so:
// nobody but the account and root can move them or anything above them. A
// folder that fails ends the script with its level (0 the entered folder),
// what failed ("owner" or "open"), and its owner's id and name on the next
// line.
std::string private_way_check(std::size_t depth, ScriptExit changed, ScriptExit foreign) {
  if (depth == 0) return {};
  std::string levels = ".";
  std::string up = ".";
  for (std::size_t i = 0; i < depth; ++i) {
    up += i == 0 ? "." : "/..";
    levels += ' ' + up;
  }
  // The account from the owner of this shell's own processes, as the
  // system shows it under /proc, or from id where there is no /proc.
  return fmt::format(
      "set -- $(stat -L -c '%u %a' /proc/self {levels} 2>/dev/null)\n"
      "[ \"$#\" -eq {words} ] || set -- \"$(id -u)\" - $(stat -L -c '%u %a' {levels})\n"
      "[ \"$#\" -eq {words} ] || exit {changed}\n"
      "me=$1\n"
      "shift 2\n"
      "i=0\n"
      "p=.\n"
      "while [ \"$i\" -lt {depth} ]; do\n"
      "  f=\n"
      "  case $1 in 0|\"$me\") ;; *) f=owner ;; esac\n"
      "  [ -n \"$f\" ] || [ $((0$4 & 022)) -eq 0 ] || [ $((0$4 & 01000)) -ne 0 ] || f=open\n"
      "  if [ -n \"$f\" ]; then\n"
      "    printf '%s %s\\n' \"$i\" \"$f\"\n"
      "    stat -L -c '%u %U' -- \"$p\"\n"
      "    exit {foreign}\n"
      "  fi\n"
      "  shift 2\n"
      "  i=$((i + 1))\n"
      "  p=$p/..\n"
      "done\n",
      fmt::arg("levels", levels), fmt::arg("words", 2 * (depth + 2)), fmt::arg("depth", depth),
      fmt::arg("changed", static_cast<int>(changed)), fmt::arg("foreign", static_cast<int>(foreign)));
}

// The permission bits a replacement carries over from the file it replaces
// (set-id bits never): only when the account owns that file, else those the
// account gives a new file. Sets `m` to the bits to give, empty for the
// account's default, whose umask it then keeps in `u`. Comes before the
// script's own umask.
std::string carried_mode(const std::string& quoted_name, std::uint32_t mode) {
  return fmt::format("if [ -O {} ]; then m={:o}; else m=; u=$(umask); fi\n", quoted_name, mode & 01777);
}

// Gives the new file (descriptor 3) the bits `carried_mode` chose.
std::string give_carried_mode(const std::string& give_up_mode) {
  return fmt::format(
      "if [ -n \"$m\" ]; then chmod \"$m\" /dev/fd/3 || {0}; else umask \"$u\"; chmod =rw /dev/fd/3 || {0}; fi\n",
      give_up_mode);
}

// Writes the script's standard input into a new file of the folder: created
// under the fresh name `temp` by the shell itself, for the owner alone
// (umask 077), with noclobber, which creates a name that nothing has
// exclusively; and nothing can have it, since nobody knows the name before
// the file exists. So the bytes go nowhere but into this file, through its
// descriptor; and it is made only once the folders on the way passed
// private_way_check. The file then takes its mode through that descriptor
// (the wanted bits, carried over as carried_mode says when replacing, or
// the account's default for a new file), is checked to hold every byte,
// and only then takes the name. Its facts are the output's one line.
std::string write_script(const std::string& name, const std::string& temp, std::uint64_t size,
                         std::optional<std::uint32_t> wanted, bool replacing, std::size_t depth) {
  const std::string t = shell_quote("./" + temp);
  const std::string n = shell_quote("./" + name);
  const auto give_up = [&](ScriptExit code) {
    return fmt::format("{{ rm -f -- {}; exit {}; }}", t, static_cast<int>(code));
  };
  std::string script;
  if (wanted && replacing) {
    script += carried_mode(n, *wanted);
  } else if (wanted) {
    script += fmt::format("m={:o}\n", *wanted);
  } else {
    script += "m=\nu=$(umask)\n";
  }
  script += fmt::format(
      "{private_way}"
      "umask 077\n"
      "set -C\n"
      "command exec 3>{t} || exit {cannot_create}\n"
      "set +C\n"
      "cat >&3 || {write_failed}\n"
      "{mode}",
      fmt::arg("t", t), fmt::arg("cannot_create", static_cast<int>(kCannotCreate)),
      fmt::arg("private_way", private_way_check(depth, kCannotCreate, kForeignFolder)),
      fmt::arg("write_failed", give_up(kWriteFailed)), fmt::arg("mode", give_carried_mode(give_up(kModeNotKept))));
  script += fmt::format(
      "s=$(stat -L -c \"%a {facts}\" /dev/fd/3) || {incomplete}\n"
      "printf '%s\\n' \"$s\"\n"
      "set -- $s\n"
      "[ \"$5\" = {size} ] || {incomplete}\n"
      "[ -z \"$m\" ] || [ \"$1\" = \"$m\" ] || {mode_not_kept}\n",
      fmt::arg("facts", kFactsFormat), fmt::arg("incomplete", give_up(kIncomplete)), fmt::arg("size", size),
      fmt::arg("mode_not_kept", give_up(kModeNotKept)));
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
// The new file is made as a write makes it and takes all its bytes first,
// as many as dd counts. Then the file the name holds is held by a second
// link under the fresh name `held` while the new file takes its mode, and
// the new file takes the name. The file that was replaced, read through
// that link, must then hash to `expected` and be the very file that was
// read, its modification time to the nanosecond (its status-change time is
// the link's now), and the new file must have its bits and bytes: so an
// edit that came at any moment before the rename, one that put the file's
// times back included, is found, and the replaced file then goes back
// under its name, the script saying why. Where the system refuses the
// second link (a file of another user that the account may not write), the
// name must hold the file with all the facts it was read with, the hash is
// taken through the name, and the facts are asked again, just before the
// rename. The output is the facts the replaced file and the new file have,
// one line each.
std::string checked_replace_script(const std::string& name, const std::string& temp, const std::string& held,
                                   std::uint64_t size, std::string_view expected, std::string_view as_read,
                                   std::uint32_t mode, std::size_t depth, std::chrono::milliseconds wait) {
  const std::string t = shell_quote("./" + temp);
  const std::string n = shell_quote("./" + name);
  const std::string a = shell_quote("./" + held);
  const auto give_up = [&](int code) { return fmt::format("{{ rm -f -- {}; exit {}; }}", t, code); };
  const auto give_up_held = [&](int code) { return fmt::format("{{ rm -f -- {} {}; exit {}; }}", t, a, code); };
  // The facts as read with any status-change time: device, inode, mode,
  // size and modification time, then owner and group.
  std::string_view rest = as_read;
  std::string before_ctime;
  for (int field = 0; field < 5 && !rest.empty(); ++field) {
    const std::size_t space = rest.find(' ');
    before_ctime.append(rest.substr(0, space == std::string_view::npos ? rest.size() : space + 1));
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
  const std::size_t owner_at = rest.find(' ');
  const std::string after_ctime(owner_at == std::string_view::npos ? std::string_view() : rest.substr(owner_at));
  const std::string held_as_read =
      shell_quote(fmt::format("{:o} {}", mode, before_ctime)) + "[0-9]*" + shell_quote(after_ctime);
  const std::string quoted_expected = shell_quote(expected);
  const std::string hashed = fmt::format("[ \"$#\" -eq 3 ] && [ \"$1\" = 0 ] && [ \"$2\" = {} ]", quoted_expected);
  const std::string timed_out = fmt::format("[ \"$1\" = {} ] || [ \"$1\" = {} ]", kTimedOut, kTimedOutKilled);
  return fmt::format(
      "[ -f {n} ] && [ ! -h {n} ] || exit {not_as_read}\n"
      "{private_way}"
      "{carried}"
      "umask 077\n"
      "set -C\n"
      "command exec 3>{t} || exit {cannot_create}\n"
      "set +C\n"
      "e=$(dd bs=131072 2>&1 >&3) || {write_failed}\n"
      "set -- $e\n"
      "[ \"$7\" = {size} ] || {incomplete}\n"
      "if [ -n \"$m\" ]; then chmod \"$m\" /dev/fd/3 & else umask \"$u\"; chmod =rw /dev/fd/3 & fi\n"
      "c=$!\n"
      "if ln -PT -- {n} {a} 2>/dev/null; then\n"
      "  wait \"$c\" || {mode_not_kept_held}\n"
      "  mv -fT -- {t} {n} || {not_moved_held}\n"
      // The replaced file is read without following a link or waiting on
      // an open, and hashed while the facts of both files are asked.
      "  o=$( {{ {{ stat -c \"%a {facts}\" -- {a} {n} >&5 & "
      "dd if={a} iflag=nofollow,nonblock bs=131072 status=none; echo \"d $?\" >&5; wait; }} | sha256sum; }} 5>&1 )\n"
      "  fa=\n"
      "  fn=\n"
      "  ds=\n"
      "  hs=\n"
      "  IFS='\n'\n"
      "  for l in $o; do\n"
      "    unset IFS\n"
      "    set -- $l\n"
      "    if [ \"$#\" -eq 9 ]; then\n"
      "      if [ -z \"$fa\" ]; then fa=$l; else fn=$l; fi\n"
      "    elif [ \"$1\" = d ]; then\n"
      "      ds=$2\n"
      "    else\n"
      "      hs=$1\n"
      "    fi\n"
      "  done\n"
      "  unset IFS\n"
      "  printf '%s\\n%s\\n' \"$fa\" \"$fn\"\n"
      "  r=\n"
      "  case $fa in {held_as_read}) ;; *) r={changed} ;; esac\n"
      "  [ \"$ds\" = 0 ] && [ \"$hs\" = {expected} ] || r={changed}\n"
      "  set -- $fn\n"
      "  [ \"$5\" = {size} ] || r=${{r:-{incomplete_code}}}\n"
      "  [ -z \"$m\" ] || [ \"$1\" = \"$m\" ] || r=${{r:-{mode_code}}}\n"
      "  [ -z \"$r\" ] && exec rm -f -- {a}\n"
      "  mv -fT -- {a} {n} || exit {not_put_back}\n"
      "  exit \"$r\"\n"
      "fi\n"
      "wait \"$c\" || {mode_not_kept}\n"
      "w=$(stat -c \"%a {facts}\" -- {n} - <&3)\n"
      "printf '%s\\n' \"$w\"\n"
      "case $w in\n"
      "  {as_read}'\n'*) ;;\n"
      "  *) {other} ;;\n"
      "esac\n"
      "set -- $w\n"
      "[ \"${{14}}\" = {size} ] || {incomplete}\n"
      "[ -z \"$m\" ] || [ \"${{10}}\" = \"$m\" ] || {mode_not_kept}\n"
      "h=$( {{ {{ timeout -k 1 {secs} dd if={n} iflag=nofollow,nonblock bs=131072 status=none; "
      "echo \"$?\" >&4; }} | sha256sum; }} 4>&1 )\n"
      "set -- $h\n"
      "{timed_out} && {timed_out_exit}\n"
      "{hashed} || {other}\n"
      "[ \"$(stat -c \"{facts}\" -- {n})\" = {facts_as_read} ] || {other}\n"
      "mv -fT -- {t} {n} || {not_moved}\n",
      fmt::arg("n", n), fmt::arg("t", t), fmt::arg("a", a), fmt::arg("facts", kFactsFormat),
      fmt::arg("not_as_read", static_cast<int>(kNotAsRead)), fmt::arg("carried", carried_mode(n, mode)),
      fmt::arg("cannot_create", static_cast<int>(kCannotCreate)),
      fmt::arg("private_way", private_way_check(depth, kCannotCreate, kForeignFolder)),
      fmt::arg("write_failed", give_up(kWriteFailed)), fmt::arg("incomplete", give_up(kIncomplete)),
      fmt::arg("mode_not_kept", give_up(kModeNotKept)), fmt::arg("mode_not_kept_held", give_up_held(kModeNotKept)),
      fmt::arg("not_moved_held", give_up_held(kNotMoved)), fmt::arg("held_as_read", held_as_read),
      fmt::arg("changed", static_cast<int>(kChangedAtRename)), fmt::arg("expected", quoted_expected),
      fmt::arg("incomplete_code", static_cast<int>(kIncomplete)), fmt::arg("mode_code", static_cast<int>(kModeNotKept)),
      fmt::arg("not_put_back", static_cast<int>(kNotPutBack)),
      fmt::arg("as_read", shell_quote(fmt::format("{:o} {}", mode, as_read))), fmt::arg("other", give_up(kNotAsRead)),
      fmt::arg("size", size), fmt::arg("secs", seconds_text(wait)), fmt::arg("timed_out", timed_out),
      fmt::arg("timed_out_exit", give_up(kTimedOut)), fmt::arg("hashed", hashed),
      fmt::arg("not_moved", give_up(kNotMoved)), fmt::arg("facts_as_read", shell_quote(as_read)));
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

// The path rm names in its first message that starts with `start`, when it
// wrote it plainly quoted (a name with an apostrophe or a control
// character is written otherwise): "rm: cannot remove './a/b': Permission
// denied", "rm: skipping './a/m', since it's on a different device".
std::optional<std::string> rm_named_path(std::string_view err, std::string_view start, const std::string& folder) {
  const std::size_t at = err.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = err.substr(at + start.size());
  const std::size_t end = rest.find('\'');
  if (end == std::string_view::npos || !(rest.substr(end).starts_with("': ") || rest.substr(end).starts_with("', "))) {
    return std::nullopt;
  }
  std::string_view relative = rest.substr(0, end);
  if (!relative.starts_with("./") || relative.find('\n') != std::string_view::npos) return std::nullopt;
  relative.remove_prefix(2);
  return child_path(folder, relative);
}

std::optional<std::string> refused_path(std::string_view err, const std::string& folder) {
  return rm_named_path(err, "rm: cannot remove '", folder);
}

// rm's walk met a mount point of another device, which it skipped.
constexpr std::string_view kRmSkipping = "rm: skipping '";
bool says_other_device(std::string_view err) {
  return err.find(kRmSkipping) != std::string_view::npos &&
         err.find("since it's on a different device") != std::string_view::npos;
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

// How many folders `folder` lies below `root` (0: the root itself).
std::size_t depth_below(const std::string& root, const std::string& folder) {
  if (folder == root) return 0;
  const std::string_view rest = std::string_view(folder).substr(root == "/" ? 1 : root.size() + 1);
  return static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/')) + 1;
}

// The folder `levels` above `folder`.
std::string folder_above(std::string folder, std::size_t levels) {
  for (std::size_t i = 0; i < levels; ++i) folder = remote_folder_of(folder);
  return folder;
}

// The refusal private_way_check's output names, in `folder` (the folder the
// write entered): the folder that failed and its owner.
std::optional<AppError> foreign_folder_refusal(std::string_view out, const std::string& folder) {
  const std::size_t first_end = out.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::string_view first = out.substr(0, first_end);
  const std::size_t space = first.find(' ');
  std::size_t level = 0;
  if (space == std::string_view::npos ||
      std::from_chars(first.data(), first.data() + space, level).ec != std::errc()) {
    return std::nullopt;
  }
  const std::string_view what = first.substr(space + 1);
  std::string_view owner_line = out.substr(first_end + 1);
  if (owner_line.ends_with('\n')) owner_line.remove_suffix(1);
  const std::size_t owner_at = owner_line.find(' ');
  const std::string owner(owner_at == std::string_view::npos ? owner_line : owner_line.substr(owner_at + 1));
  const std::string failed = folder_above(folder, level);
  if (what == "owner") return foreign_folder_error(failed, owner);
  if (what == "open") return open_parent_folder_error(failed, owner, remote_folder_of(failed));
  return std::nullopt;
}

// A path as /proc/self/mountinfo wrote it, its octal escapes undone.
std::string mountinfo_unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      unsigned value = 0;
      const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
      if (error == std::errc() && end == text.data() + i + 4 && value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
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
  return Ran{ran.exit_code.value_or(-1), std::move(ran.stdout_bytes), std::move(ran.stderr_bytes), ran.truncated};
}

void SshRootShell::check_inside(const std::string& path, bool root_too) const {
  if (!remote_path_is_within(root_, path) || (!root_too && path == root_)) throw outside_();
}

void SshRootShell::check_entered(const Ran& ran, const std::string& shown) const {
  if (ran.exit_code == kNotItself) throw outside_();
  if (ran.exit_code == kNameMissing) throw not_found_error(shown);
  if (ran.exit_code != kCannotEnter) return;
  if (says_permission_denied(ran.err)) throw permission_denied_error(shown);
  throw not_found_error(shown);
}

void SshRootShell::remove(const std::string& path, const std::string& shown) {
  if (!remote_path_is_within(root_, path) || path == "/") throw outside_();
  const std::string folder = remote_folder_of(path);
  // The root goes by its name in its parent; anything else by its name in a
  // folder inside the root.
  if (path != root_ && !remote_path_is_within(root_, folder)) throw outside_();
  const Ran ran = run(enter_script(folder) + remove_script(remote_name_of(path), path), kRootShellRunWait.get());
  check_entered(ran, shown);
  // A path below `path` as the user named it: `shown` with the rest.
  const auto shown_below = [&](const std::string& below) {
    if (!remote_path_is_within(path, below)) return shown;
    std::string_view base = shown;
    while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + below.substr(path.size());
  };
  switch (ran.exit_code) {
    case 0:
      return;
    case kMountPoint: {
      std::string_view line = ran.out;
      if (line.ends_with('\n')) line.remove_suffix(1);
      throw mount_point_error(shown_below(mountinfo_unescaped(line)));
    }
    case kNotRemoved: {
      // The item rm could not remove, by the name it was asked for below
      // `shown`.
      const std::optional<std::string> refused = refused_path(ran.err, folder);
      const std::string failing = refused ? shown_below(*refused) : shown;
      AppError error = says_permission_denied(ran.err) ? permission_denied_error(failing)
                       : says_other_device(ran.err)
                           ? mount_point_error(shown_below(rm_named_path(ran.err, kRmSkipping, folder).value_or(path)))
                                                        : folder_changed_error(shown);
      const std::string note = removed_before_note(removed_lines(ran.out), shown);
      if (!note.empty()) error.message = fmt::format("{} {}", error.message, note);
      throw error;
    }
    default:
      throw internal_error(fmt::format("exclusão pelo shell de {} terminou com {}: {}", path, ran.exit_code, ran.err));
  }
}

SshRootShell::Listing SshRootShell::list(const std::string& folder, const std::string& shown) {
  check_inside(folder, true);
  const auto start = std::chrono::steady_clock::now();
  const Ran ran = run(enter_script(folder) + std::string(kListScript), kRootShellRunWait.get());
  check_entered(ran, shown);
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
  // A folder whose listing passed the output's limit keeps the names that
  // came whole; the folder is asked how many it holds.
  std::optional<std::vector<SftpName>> names = parse_root_shell_listing(ran.out, ran.truncated);
  if (!names) throw internal_error(fmt::format("listagem pelo shell de {} ilegível", folder));
  Listing listing;
  if (ran.truncated) {
    const Ran counted = run(enter_script(folder) + std::string(kCountScript), kRootShellRunWait.get());
    check_entered(counted, shown);
    std::uint64_t total = 0;
    std::string_view text = counted.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (counted.exit_code != 0 || std::from_chars(text.data(), text.data() + text.size(), total).ec != std::errc()) {
      total = names->size();
    }
    listing.cut_from = std::max<std::uint64_t>(total, names->size() + 1);
  }
  // The span the listing's step always had, with the one call it made.
  sessions_->performance->record("ssh.sftp.readdir", elapsed_ms(start), 0, 1, 1);
  listing.entries = sftp_dir_entries(shown, std::move(*names));
  return listing;
}

void SshRootShell::throw_read_failure(const Ran& ran, const std::string& shown) const {
  switch (ran.exit_code) {
    case kNotAFile:
      throw not_a_file_error();
    case kSpecialFile:
      throw special_file_error();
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
  check_entered(ran, shown);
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
  // (a FIFO gives no bytes, or others): the bytes may not be the file's. A
  // file that gives bytes, but none or fewer than the size it reports,
  // unchanged to the nanosecond of its status change (as the files of /proc
  // and /sys are), gives what it gave.
  const SftpAttributes& before = read->before.attributes;
  const bool unchanged = read->after == read->before;
  const bool misreported = !read->bytes.empty() && (before.size == 0 || read->bytes.size() < before.size);
  if (!unchanged || (read->bytes.size() != before.size && !misreported)) throw file_changed_error(shown);
  if (bound && read->bytes.size() > *bound) throw file_too_large_error(read->bytes.size(), limit);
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
  const std::string folder = remote_folder_of(path);
  const Ran ran =
      run(enter_script(folder) +
              write_script(name, temp, bytes.size(), wanted, replacing, depth_below(root_, folder)),
          kRootShellRunWait.get(), std::optional<std::string_view>(bytes));
  check_entered(ran, path);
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
    case kForeignFolder:
      if (std::optional<AppError> refusal = foreign_folder_refusal(ran.out, remote_folder_of(path))) throw *refusal;
      throw folder_changed_error(path);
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
  const std::string folder = remote_folder_of(path);
  // A fresh name that holds nothing of the file's own name.
  const std::string held = remote_temp_name("");
  const std::chrono::milliseconds wait = kRootShellFileWait.get();
  const Ran ran =
      run(enter_script(folder) + checked_replace_script(name, remote_temp_name(name), held, bytes.size(),
                                                        expected_hash, last_read_->facts,
                                                        *last_read_->attributes.permissions & 07777,
                                                        depth_below(root_, folder), wait),
          // The run waits for its two reads of the file.
          std::max(kRootShellRunWait.get(), 2 * wait + std::chrono::seconds(5)),
          std::optional<std::string_view>(bytes));
  check_entered(ran, path);
  switch (ran.exit_code) {
    case 0:
      break;
    case kNotAsRead:
    case kChangedAtRename:
      return std::nullopt;
    case kNotPutBack: {
      // The file changed in the moment before the rename and could not take
      // its name back: it stays beside it.
      AppError error = file_changed_error(path);
      error.message =
          fmt::format("{} A versão alterada fora do Quorvalent ficou em \"{}\".", error.message, child_path(folder, held));
      throw error;
    }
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
  check_entered(ran, path);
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

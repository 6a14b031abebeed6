#include "place/ssh_root_shell.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "logging/log.h"
#include "place/place.h"
#include "place/process.h"
#include "place/sftp_root_files.h"
#include "ssh/session_registry.h"
#include "runtime/deadline.h"
#include "runtime/oneshot.h"
#include "sftp/remote_values.h"
#include "runtime/task_pool.h"
#include "text/shell_quote.h"

namespace qv {
namespace {

using text::shell_quote;

// Each script runs here; the login shell parses only this line.
constexpr std::string_view kShellLine = "exec /bin/sh";

// Tries of entering the folder within one script: a folder swapped for a
// link at that instant is entered again a moment later.
constexpr int kEnterTries = 32;

// How a script ends besides 0, for its caller to tell apart.
enum ScriptExit : int {
  kCannotEnter = 3,   // the folder could not be entered (missing, not a folder, forbidden)
  kNotItself = 4,     // entered, but it was not the checked folder
  kNameMissing = 5,   // the name is not in the folder
  kNotRemoved = 6,    // the name is still there after the removals
  kNotListed = 7,     // the names could not all be looked up
};

constexpr std::string_view kProbeAnswer = "QV-ROOT-SHELL\n";

// The probe: a POSIX shell whose cd and pwd take -P, GNU coreutils' rm
// (its walk relative to each level) and GNU findutils' find (-printf).
constexpr std::string_view kProbeScript =
    "LC_ALL=C; export LC_ALL\n"
    "cd -P -- / || exit 1\n"
    "[ \"$(pwd -P)\" = / ] || exit 1\n"
    "case \"$(rm --version 2>/dev/null)\" in *'GNU coreutils'*) ;; *) exit 1 ;; esac\n"
    "case \"$(find --version 2>/dev/null)\" in *'GNU findutils'*) ;; *) exit 1 ;; esac\n"
    "printf 'QV-ROOT-SHELL\\n'\n";

// Enters `folder` and checks that the shell's folder is it: `pwd -P` prints
// the physical path, followed here by a mark so that the command
// substitution keeps a trailing newline of the name.
std::string enter_script(const std::string& folder) {
  return fmt::format(
      "LC_ALL=C; export LC_ALL; unset CDPATH\n"
      "want={want}\n"
      "i=0\n"
      "while :; do\n"
      "  if cd -P -- {folder}; then\n"
      "    here=$(pwd -P; printf x)\n"
      "    [ \"$here\" = \"$want\" ] && break\n"
      "    r={not_itself}\n"
      "  else\n"
      "    r={cannot_enter}\n"
      "  fi\n"
      "  i=$((i + 1))\n"
      "  [ \"$i\" -lt {tries} ] || exit \"$r\"\n"
      "done\n",
      fmt::arg("want", shell_quote(folder + "\nx")), fmt::arg("folder", shell_quote(folder)),
      fmt::arg("not_itself", static_cast<int>(kNotItself)), fmt::arg("cannot_enter", static_cast<int>(kCannotEnter)),
      fmt::arg("tries", kEnterTries));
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

constexpr std::size_t kListFields = 7;

// The same fields for one name of the folder (find names a starting point
// by its last name with %f).
std::string name_facts_script(const std::string& name) {
  return fmt::format("find {} -maxdepth 0 -printf '%f\\0%y\\0%m\\0%s\\0%T@\\0%U\\0%G\\0' || exit 7\n",
                     shell_quote("./" + name));
}

// A regular file of the folder renamed relative to it: replacing the
// target, or as a second link that fails on a taken name, the first then
// removed. -T: a target that is a folder (or a link to one) is never entered.
std::string move_script(const std::string& from, const std::string& to, bool replacing) {
  const std::string source = shell_quote("./" + from);
  const std::string target = shell_quote("./" + to);
  std::string script = fmt::format("[ -f {0} ] && [ ! -h {0} ] || exit {1}\n", source, static_cast<int>(kNameMissing));
  if (replacing) {
    script += fmt::format("mv -fT -- {} {} || exit {}\n", source, target, static_cast<int>(kNotRemoved));
  } else {
    script += fmt::format("ln -T -- {} {} || exit {}\nrm -f -- {}\n", source, target, static_cast<int>(kNotRemoved),
                          source);
  }
  return script;
}

struct ShellEntry {
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

template <class Number>
bool parse_number(std::string_view text, Number& out, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The file-type bits of find's type letter.
std::optional<std::uint32_t> type_bits(std::string_view letter) {
  if (letter.size() != 1) return std::nullopt;
  switch (letter[0]) {
    case 'f': return 0100000;
    case 'd': return 0040000;
    case 'l': return 0120000;
    case 'p': return 0010000;
    case 's': return 0140000;
    case 'c': return 0020000;
    case 'b': return 0060000;
    default: return std::nullopt;
  }
}

// The entries of the list script's output; none when it is not well formed.
std::optional<std::map<std::string, ShellEntry>> parse_listing(std::string_view out) {
  std::vector<std::string_view> fields;
  while (!out.empty()) {
    const std::size_t nul = out.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    fields.push_back(out.substr(0, nul));
    out.remove_prefix(nul + 1);
  }
  if (fields.size() % kListFields != 0) return std::nullopt;
  std::map<std::string, ShellEntry> entries;
  for (std::size_t i = 0; i < fields.size(); i += kListFields) {
    ShellEntry entry;
    const std::optional<std::uint32_t> type = type_bits(fields[i + 1]);
    // Whole seconds of the time, which is what SFTP carries.
    const std::string_view seconds = fields[i + 4].substr(0, fields[i + 4].find('.'));
    if (!type || !parse_number(fields[i + 2], entry.mode, 8) || !parse_number(fields[i + 3], entry.size) ||
        !parse_number(seconds, entry.mtime) || !parse_number(fields[i + 5], entry.uid) ||
        !parse_number(fields[i + 6], entry.gid)) {
      return std::nullopt;
    }
    entry.mode |= *type;
    entries.emplace(std::string(fields[i]), entry);
  }
  return entries;
}

// Whether what the listing says of a name is what the folder holds; a value
// the server left out is not compared.
bool same_entry(const SftpAttributes& listed, const ShellEntry& held) {
  return (!listed.permissions || *listed.permissions == held.mode) && (!listed.size || *listed.size == held.size) &&
         (!listed.mtime || *listed.mtime == held.mtime) && (!listed.uid || *listed.uid == held.uid) &&
         (!listed.gid || *listed.gid == held.gid);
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
                                                      const std::string& session_id) {
  std::optional<RemoteCommand> taken;
  {
    std::lock_guard lock(mutex_);
    if (auto node = waiting_.extract(session_id)) taken.emplace(std::move(node.mapped()));
    if (!starting_.insert(session_id).second) return taken;
  }
  task_pool().spawn([weak = weak_from_this(), sessions, session_id] {
    std::optional<RemoteCommand> started;
    try {
      started.emplace(RemoteCommand::start(*sessions, session_id, kShellLine,
                                           deadline_after(kRootShellProbeWait.get()), nullptr, true));
    } catch (const std::exception&) {
      // None waits then; the next call starts its own.
    }
    const std::shared_ptr<SshRootShellSpares> spares = weak.lock();
    if (!spares) return;
    std::lock_guard lock(spares->mutex_);
    spares->starting_.erase(session_id);
    if (started && !spares->waiting_.contains(session_id)) spares->waiting_.emplace(session_id, std::move(*started));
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
      // A call dropped meanwhile decides nothing for the session.
      if (error.kind == AppErrorKind::Canceled) throw;
      usable = false;
    }
    log::info(log::kSshSession, "rota de shell das ferramentas remotas",
              {{"session_id", session_id}, {"usable", usable ? "sim" : "não"}});
    probe->usable = usable;
  }
  if (!*probe->usable) return std::nullopt;
  return shell;
}

SshRootShell::Ran SshRootShell::run(const std::string& script, std::chrono::milliseconds limit) {
  PlaceRunOptions options;
  options.timeout = limit;
  options.input = script;
  options.wait_for_reply = true;
  const auto finish = [&](const PlaceCommandOutput& ran) {
    if (ran.cancelled || cancel_.is_cancelled()) throw new_app_error(AppErrorKind::Canceled, "Comando cancelado.");
    if (ran.timed_out) throw timeout_error();
    return Ran{ran.exit_code.value_or(-1), ran.stdout_bytes, ran.stderr_bytes};
  };
  if (spares_) {
    if (std::optional<RemoteCommand> spare = spares_->take(sessions_, session_id_)) {
      try {
        const PlaceCommandOutput ran = run_started_remote_line(std::move(*spare), options, cancel_);
        // A shell gone before its script came ran nothing of it: a new one
        // runs it below.
        const bool ran_nothing = !ran.exit_code && !ran.signal && ran.stdout_bytes.empty() &&
                                 ran.stderr_bytes.empty() && !ran.timed_out && !ran.cancelled;
        if (!ran_nothing) return finish(ran);
      } catch (const AppError& error) {
        // The script could not be handed over: nothing of it ran.
        if (error.kind == AppErrorKind::Canceled) throw;
      }
    }
  }
  return finish(run_remote_line(*sessions_, session_id_, kShellLine, options, cancel_));
}

void SshRootShell::remove(const std::string& path, const std::string& shown) {
  if (!remote_path_is_within(root_, path) || path == "/") throw outside_();
  const std::string folder = remote_folder_of(path);
  // The root goes by its name in its parent; anything else by its name in a
  // folder inside the root.
  if (path != root_ && !remote_path_is_within(root_, folder)) throw outside_();
  const Ran ran = run(enter_script(folder) + remove_script(remote_name_of(path)), kRootShellRunWait.get());
  switch (ran.exit_code) {
    case 0:
      return;
    case kCannotEnter:
      if (says_permission_denied(ran.err)) throw permission_denied_error(shown);
      throw not_found_error(shown);
    case kNotItself:
      throw outside_();
    case kNameMissing:
      throw not_found_error(shown);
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

SftpRootFiles::ListingCheck SshRootShell::listing_check(const std::string& folder, const std::string& shown) {
  if (!remote_path_is_within(root_, folder)) throw outside_();
  // Started now, so that the shell reads the folder while the listing does.
  using Outcome = std::variant<Ran, std::exception_ptr>;
  auto [promise, future] = OneShot<Outcome>::make();
  task_pool().spawn([shell = *this, folder, promise = promise]() mutable {
    try {
      promise.set(shell.run(enter_script(folder) + std::string(kListScript), kRootShellRunWait.get()));
    } catch (...) {
      promise.set(std::current_exception());
    }
  });
  auto waiting = std::make_shared<OneShot<Outcome>::Future>(std::move(future));
  return [this, waiting, started = folder, shown](const std::string& listed, const std::vector<SftpName>& names) {
    std::optional<Outcome> outcome = waiting->wait();
    if (!outcome) throw internal_error("a listagem pelo shell terminou sem resposta");
    if (auto* failure = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*failure);
    if (listed != started) throw outside_();
    confirm(started, std::get<Ran>(*outcome), names, shown);
  };
}

void SshRootShell::confirm(const std::string& folder, const Ran& ran, const std::vector<SftpName>& names,
                           const std::string& shown) {
  switch (ran.exit_code) {
    case 0:
      break;
    case kNotItself:
      throw outside_();
    case kCannotEnter:
    case kNotListed:
      throw folder_changed_error(shown);
    default:
      throw internal_error(fmt::format("listagem pelo shell de {} terminou com {}: {}", folder, ran.exit_code, ran.err));
  }
  const std::optional<std::map<std::string, ShellEntry>> held = parse_listing(ran.out);
  if (!held) throw internal_error(fmt::format("listagem pelo shell de {} ilegível", folder));
  std::size_t listed = 0;
  for (const SftpName& name : names) {
    if (name.filename == "." || name.filename == "..") continue;
    ++listed;
    const auto it = held->find(name.filename);
    if (it == held->end() || !same_entry(name.attributes, it->second)) throw folder_changed_error(shown);
  }
  if (listed != held->size()) throw folder_changed_error(shown);
}

void SshRootShell::confirm_file(const std::string& path, const SftpAttributes& opened, const std::string& shown) {
  if (!remote_path_is_within(root_, path) || path == root_) throw outside_();
  const std::string folder = remote_folder_of(path);
  const Ran ran = run(enter_script(folder) + name_facts_script(remote_name_of(path)), kRootShellRunWait.get());
  switch (ran.exit_code) {
    case 0:
      break;
    case kNotItself:
      throw outside_();
    default:
      throw folder_changed_error(shown);
  }
  const std::optional<std::map<std::string, ShellEntry>> held = parse_listing(ran.out);
  if (!held || held->size() != 1) throw folder_changed_error(shown);
  const ShellEntry& entry = held->begin()->second;
  // Through a link the handle's file would be what the link names: only a
  // regular file itself matches.
  if ((entry.mode & 0170000) != 0100000 || !same_entry(opened, entry)) throw folder_changed_error(shown);
}

void SshRootShell::move_in_folder(const std::string& from, const std::string& to, bool replacing) {
  const std::string folder = remote_folder_of(to);
  if (remote_folder_of(from) != folder || !remote_path_is_within(root_, folder) || to == root_) throw outside_();
  const Ran ran = run(enter_script(folder) + move_script(remote_name_of(from), remote_name_of(to), replacing),
                      kRootShellRunWait.get());
  switch (ran.exit_code) {
    case 0:
      return;
    case kNotItself:
      throw outside_();
    case kNotRemoved:
      if (says_permission_denied(ran.err)) throw permission_denied_error(to);
      throw file_changed_error(to);
    default:
      throw folder_changed_error(to);
  }
}

}  // namespace qv

#include "remote_files/agent_tools.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "place/process.h"
#include "place/sftp_root_files.h"
#include "place/ssh_root_shell.h"
#include "remote_files/agent_checks.h"
#include "runtime/keyed_locks.h"
#include "sftp/listing.h"
#include "sftp/operations.h"
#include "sftp/reads.h"
#include "sftp/remote_values.h"
#include "sftp/save.h"
#include "ssh/session_registry.h"
#include "ssh/window_sftp.h"
#include "ssh_exec/ssh_exec.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/utf8_cut.h"
#include "text_encoding/text_encoding.h"

namespace qv {
namespace {

constexpr std::string_view kExecNotice =
    "Saída cortada para economizar contexto. Se precisar de mais, filtre no próprio comando (grep, head, tail).";

std::shared_ptr<SftpClient> session_client(const AgentRemoteSources& sources, const AgentToolCall& call,
                                           const std::string& profile_id) {
  return ensure_ssh_profile_for_agent(sources.profiles, sources.ssh_sessions, call.owner_label, profile_id);
}

// A listing that met the folder changing is read again this many times in all.
constexpr int kListingTries = 3;

// The shell of the session, when its account has one: the calls then act
// inside the folder that shell entered and checked.
std::optional<SshRootShell> root_shell(const AgentRemoteSources& sources, const std::string& owner_label,
                                       const std::string& profile_id, const std::string& root,
                                       const CancellationToken& cancel) {
  if (!sources.ssh_sessions || owner_label.empty()) return std::nullopt;
  const std::optional<std::string> session_id =
      find_connected_profile_session(*sources.ssh_sessions, WindowProfileKey{owner_label, profile_id});
  if (!session_id) return std::nullopt;
  return SshRootShell::of_session(sources.ssh_sessions, *session_id, root, &remote_outside_root_error, cancel,
                                  sources.root_shells);
}

std::optional<SshRootShell> root_shell(const AgentRemoteSources& sources, const AgentToolCall& call,
                                       const std::string& profile_id, const std::string& root) {
  return root_shell(sources, call.owner_label, profile_id, root, call.cancel);
}

// The remote waits of a call stop when the call is dropped.
SftpCall dropped_with(const CancellationToken& cancel) { return SftpCall{kNoDeadline, &cancel}; }
SftpCall dropped_with(const AgentToolCall& call) { return dropped_with(call.cancel); }

// The text of the file `path` names inside the root, read the way the route
// reads a file: the file the folder holds once the shell entered it, or the
// checked SFTP read.
std::string read_text(SftpRootFiles& files, SshRootShell* shell, const std::string& path) {
  const std::string target = files.resolve(path);
  if (shell) return decode_text_bytes(shell->read(target, kSftpTextReadLimit, path).bytes).text;
  return decode_text_bytes(files.read(target, kSftpTextReadLimit).bytes).text;
}

// A non-negative integer as given; anything else the default.
std::uint64_t exec_timeout(const Json& arguments) {
  return tool_non_negative_integer(arguments, "timeoutSeconds").value_or(kToolExecDefaultTimeout);
}

// Why a command line never got as far as the agent's command: the shell
// did not stand in the trusted folder itself, or the server did not start
// the line at all.
AppError exec_not_started_error(const SshExecOutput& output, std::string_view root) {
  const std::string_view err = output.stderr_text;
  if (output.exit_code == static_cast<std::uint32_t>(kPlaceNotItself)) {
    return validation_error(
        fmt::format("O caminho do workspace SSH confiável \"{}\" leva agora a outra pasta (um link ou uma pasta "
                    "posta em seu lugar); o comando não foi executado.",
                    root));
  }
  if (output.exit_code == static_cast<std::uint32_t>(kPlaceCannotEnter)) {
    if (err.find("Permission denied") != std::string_view::npos) {
      return new_app_error(AppErrorKind::PermissionDenied,
                           fmt::format("Permissão negada ao entrar no workspace SSH confiável \"{}\"; o comando não "
                                       "foi executado.",
                                       root));
    }
    return new_app_error(AppErrorKind::NotFound,
                         fmt::format("O workspace SSH confiável \"{}\" não existe mais ou não é uma pasta; o "
                                     "comando não foi executado.",
                                     root));
  }
  std::string message = "O servidor não iniciou o comando no workspace SSH confiável.";
  const std::string_view said = text::trim_white_space(err);
  if (!said.empty()) message += fmt::format(" O servidor respondeu: {}", text::truncate_utf8(said, 512));
  return validation_error(message);
}

// The stream cut to the cap on a character boundary; whether it was cut.
bool cut_stream(std::string& stream) {
  if (stream.size() <= kToolExecOutputCap) return false;
  stream.resize(text::truncate_utf8(stream, kToolExecOutputCap).size());
  return true;
}

// What a listing answers: the capped entries (marked cut from `cut_from`
// items when the listing could not hold them all), and a notice of the
// names whose bytes are not UTF-8, which the answer shows with U+FFFD.
Json listing_result(const std::vector<SftpDirEntry>& entries, std::optional<std::uint64_t> cut_from = std::nullopt) {
  const auto unreadable = static_cast<std::size_t>(std::count_if(
      entries.begin(), entries.end(), [](const SftpDirEntry& entry) { return !text::is_valid_utf8(entry.name); }));
  Json out = cap_tool_list_result(remote_entries_to_json(entries), cut_from);
  if (unreadable == 0 || !out.is_object()) return out;
  const std::string note =
      unreadable == 1
          ? std::string("1 nome desta pasta tem bytes que não são UTF-8, mostrados como \"\xEF\xBF\xBD\": as "
                        "ferramentas de arquivo não o alcançam por esse nome.")
          : fmt::format("{} nomes desta pasta têm bytes que não são UTF-8, mostrados como \"\xEF\xBF\xBD\": as "
                        "ferramentas de arquivo não os alcançam por esses nomes.",
                        unreadable);
  const auto notice = out.find("notice");
  out["notice"] = notice != out.end() && notice->is_string() ? notice->get<std::string>() + " " + note : note;
  return out;
}

// The tool's body, with a not-found of a path that may name bytes that are
// not UTF-8 explained.
template <class Body>
Json explaining(const std::string& path, Body&& body) {
  try {
    return body();
  } catch (const AppError& error) {
    throw explained_not_found(error, path);
  }
}

}  // namespace

std::string read_remote_text_within(const AgentRemoteSources& sources, const std::string& owner_label,
                                    const std::string& profile_id, const std::string& root, const std::string& path,
                                    const CancellationToken& cancel) {
  const auto client = ensure_ssh_profile_for_agent(sources.profiles, sources.ssh_sessions, owner_label, profile_id);
  SftpRootFiles files(*client, root, &remote_outside_root_error, dropped_with(cancel));
  std::optional<SshRootShell> shell = root_shell(sources, owner_label, profile_id, root, cancel);
  if (!shell) files.require_private_folders();
  return read_text(files, shell ? &*shell : nullptr, path);
}

SshExecOutput run_agent_remote_command(const std::shared_ptr<SshSessionRegistry>& sessions, const WindowProfileKey& key,
                                       std::string_view script, std::uint64_t timeout_secs,
                                       const CancellationToken& cancel, SshRootShellSpares* spares) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t secs = std::clamp<std::uint64_t>(timeout_secs, 1, kSshExecMaxTimeoutSecs);
  const std::optional<std::string> session_id = find_connected_profile_session(*sessions, key);
  if (!session_id) throw validation_error("Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA.");
  PlaceRunOptions run;
  run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSshExecSecond.get() *
                                                                      static_cast<std::int64_t>(secs));
  run.output_cap = kSshExecStreamLimit;
  // A refused exec request is an error of the call, not an empty answer.
  run.wait_for_reply = true;
  // Nothing is written to the command: its standard input ends at once, so
  // neither it nor a start-up file of the login shell that reads it waits
  // there for the limit.
  const PlaceCommandOutput ran = run_posix_script(sessions, *session_id, spares, script, std::nullopt, run, cancel);
  if (ran.cancelled || cancel.is_cancelled()) throw new_app_error(AppErrorKind::Canceled, "Comando cancelado.");
  // What was read before the limit is not handed out.
  if (ran.timed_out) throw timeout_error();
  SshExecOutput output = text_output_of(ran);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  sessions->performance->record("ssh.exec", static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())),
                                output.stdout_text.size() + output.stderr_text.size(), 1, 2);
  return output;
}

std::string remote_exec_command_line(std::string_view workspace_root, std::string_view command) {
  return place_checked_shell_line(workspace_root, command);
}

Json file_stat_to_json(const SftpWriteResult& saved) { return json::Codec<SftpWriteResult>::encode(saved); }

Json remote_entries_to_json(const std::vector<SftpDirEntry>& entries) {
  Json out = Json::array();
  for (const SftpDirEntry& entry : entries) out.push_back(json::Codec<SftpDirEntry>::encode(entry));
  return out;
}

Json run_remote_list(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string root = require_tool_string_argument(call.arguments, "_workspaceRoot");
  const auto client = session_client(sources, call, profile_id);
  SftpRootFiles files(*client, root, &remote_outside_root_error, dropped_with(call));
  std::optional<SshRootShell> shell = root_shell(sources, call, profile_id, root);
  return explaining(path, [&] {
    if (!shell) {
      files.require_private_folders();
      return listing_result(files.list(path));
    }
    // What the folder the shell entered holds, read there: one round trip.
    const std::string folder = is_canonical_remote_path(path) ? path : files.resolve(path);
    for (int attempt = 1;; ++attempt) {
      try {
        const SshRootShell::Listing listing = shell->list(folder, path);
        return listing_result(listing.entries, listing.cut_from);
      } catch (const AppError& error) {
        if (error.kind != AppErrorKind::FileChanged || attempt == kListingTries) throw;
      }
    }
  });
}

Json run_remote_read_text(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string root = require_tool_string_argument(call.arguments, "_workspaceRoot");
  return explaining(path, [&] {
    const std::string text = read_remote_text_within(sources, call.owner_label, profile_id, root, path, call.cancel);
    return build_tool_text_result("path", path, text, text.size());
  });
}

Json run_remote_write_text(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string content = require_tool_string_argument(call.arguments, "content");
  check_tool_write_size(content.size());
  const std::string root = require_tool_string_argument(call.arguments, "_workspaceRoot");
  const auto client = session_client(sources, call, profile_id);
  if (!sources.remote_saves) throw internal_error("fila de gravações remotas indisponível para o Codex");
  SftpRootFiles files(*client, root, &remote_outside_root_error, dropped_with(call));
  std::optional<SshRootShell> shell = root_shell(sources, call, profile_id, root);
  if (!shell) files.require_private_folders();
  // A path the checks resolved is written by its name, as the shell route
  // deletes and lists: what the name holds then is the shell's to judge.
  const std::string target = shell && is_canonical_remote_path(path) ? path : files.resolve(path);
  // The save's steps: on the shell route every one in the folder the shell
  // entered, the bytes included, never through a path SFTP walks.
  RemoteSaveAccess& access = shell ? static_cast<RemoteSaveAccess&>(*shell) : files;

  // The base of the save: the file as it is now. A file that cannot be read
  // as text (a folder, too large, binary) is not replaced.
  std::optional<std::string> base;
  try {
    base = shell ? shell->read(target, kSftpTextReadLimit, target).bytes : files.read(target, kSftpTextReadLimit).bytes;
    (void)decode_text_bytes(*base);
  } catch (const AppError& error) {
    if (error.kind != AppErrorKind::NotFound) throw;
  }
  if (base) {
    // Never allowed to empty a file: the agent cannot wipe a file's content.
    return file_stat_to_json(save_remote_file_checked(*client, *sources.remote_saves, target, content, false,
                                                      content_sha256(*base), &access, *base));
  }

  // A new file gets its content in one step, so a failure leaves no file of
  // its own to take away by name (a name that may lead elsewhere by then).
  validate_remote_file_path(target, RemoteBackslash::Character);
  // U+FFFD in a new name is most likely a listing's stand-in for bytes that
  // are not UTF-8: such a file would be another one beside the one meant.
  if (holds_replacement_character(remote_name_of(target))) {
    throw validation_error(fmt::format(
        "\"{}\" tem \"\xEF\xBF\xBD\", que as listagens mostram no lugar de bytes que não são UTF-8: a "
        "ferramenta não cria um arquivo com esse nome, que seria outro.",
        path));
  }
  const KeyedLocks::Held held = sources.remote_saves->lock(target);
  const TempWriteOutcome created =
      shell ? shell->write(target, content, std::nullopt, false) : files.create(target, content);
  return file_stat_to_json(SftpWriteResult{created.attributes.size.value_or(content.size()),
                                           format_remote_mtime(created.attributes.mtime), content_sha256(content)});
}

Json run_remote_delete_path(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string root = require_tool_string_argument(call.arguments, "_workspaceRoot");
  const auto client = session_client(sources, call, profile_id);
  SftpRootFiles files(*client, root, &remote_outside_root_error, dropped_with(call));
  return explaining(path, [&] {
    if (std::optional<SshRootShell> shell = root_shell(sources, call, profile_id, root)) {
      shell->remove(is_canonical_remote_path(path) ? path : files.resolve(path), path);
    } else {
      // Without a shell, the SFTP-only way: moved aside, checked, removed.
      files.require_private_folders();
      files.remove(path);
    }
    Json out = Json::object();
    out["deleted"] = path;
    return out;
  });
}

Json run_remote_exec(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string command = require_tool_string_argument(call.arguments, "command");
  const std::string root = require_tool_string_argument(call.arguments, "_workspaceRoot");
  const std::uint64_t timeout = exec_timeout(call.arguments);
  if (!sources.ssh_sessions) throw internal_error("sessões SSH indisponíveis para o Codex");
  // A conversation owned by no window reaches no window's session (an empty
  // window would otherwise match them all).
  if (call.owner_label.empty()) {
    throw validation_error("Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA.");
  }
  SshExecOutput output =
      run_agent_remote_command(sources.ssh_sessions, WindowProfileKey{call.owner_label, profile_id},
                               remote_exec_command_line(root, command), timeout, call.cancel, sources.root_shells.get());
  if (!output.stdout_text.starts_with(kPlaceEnteredMark)) throw exec_not_started_error(output, root);
  output.stdout_text.erase(0, kPlaceEnteredMark.size());
  const bool stdout_cut = cut_stream(output.stdout_text);
  const bool stderr_cut = cut_stream(output.stderr_text);
  Json out = Json::object();
  out["exitCode"] = output.exit_code ? Json(*output.exit_code) : Json(nullptr);
  if (stdout_cut || stderr_cut) out["notice"] = kExecNotice;
  out["stderr"] = std::move(output.stderr_text);
  out["stdout"] = std::move(output.stdout_text);
  out["truncated"] = output.truncated || stdout_cut || stderr_cut;
  return out;
}

}  // namespace qv

#include "remote_files/agent_tools.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "place/sftp_root_files.h"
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
#include "text/shell_quote.h"
#include "text/utf8_cut.h"
#include "text_encoding/text_encoding.h"

namespace qv {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kExecNotice =
    "Saída cortada para economizar contexto. Se precisar de mais, filtre no próprio comando (grep, head, tail).";

std::shared_ptr<SftpClient> session_client(const AgentRemoteSources& sources, const AgentToolCall& call,
                                           const std::string& profile_id) {
  return ensure_ssh_profile_for_agent(sources.profiles, sources.ssh_sessions, call.owner_label, profile_id);
}

// The remote waits of a call stop when the call is dropped.
SftpCall dropped_with(const AgentToolCall& call) { return SftpCall{kNoDeadline, &call.cancel}; }

// A non-negative integer as given; anything else the default.
std::uint64_t exec_timeout(const Json& arguments) {
  return tool_non_negative_integer(arguments, "timeoutSeconds").value_or(kToolExecDefaultTimeout);
}

// The stream cut to the cap on a character boundary; whether it was cut.
bool cut_stream(std::string& stream) {
  if (stream.size() <= kToolExecOutputCap) return false;
  stream.resize(text::truncate_utf8(stream, kToolExecOutputCap).size());
  return true;
}

}  // namespace

std::string read_remote_text_within(SftpClient& client, const std::string& root, const std::string& path,
                                    const SftpCall& call) {
  SftpRootFiles files(client, root, &remote_outside_root_error, call);
  const SftpRootFiles::FileBytes file = files.read(files.resolve(path), kSftpTextReadLimit);
  return decode_text_bytes(file.bytes).text;
}

std::string remote_exec_command_line(std::string_view workspace_root, std::string_view command) {
  std::string line = "cd -- ";
  line += text::shell_quote(workspace_root);
  line += " && ";
  line += command;
  return line;
}

Json file_stat_to_json(const SftpWriteResult& saved) { return json::Codec<SftpWriteResult>::encode(saved); }

Json remote_entries_to_json(const std::vector<SftpDirEntry>& entries) {
  Json out = Json::array();
  for (const SftpDirEntry& entry : entries) out.push_back(json::Codec<SftpDirEntry>::encode(entry));
  return out;
}

namespace {

Json run_remote_list(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const auto client = session_client(sources, call, profile_id);
  return cap_tool_list_result(remote_entries_to_json(sftp_read_dir(*client, path, dropped_with(call))));
}

Json run_remote_read_text(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const std::string root = require_tool_string_argument(call.arguments, "_workspaceRoot");
  const auto client = session_client(sources, call, profile_id);
  const std::string text = read_remote_text_within(*client, root, path, dropped_with(call));
  return build_tool_text_result("path", path, text, text.size());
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
  const std::string target = files.resolve(path);

  // The base of the save: the file as it is now. A file that cannot be read
  // as text (a folder, too large, binary) is not replaced.
  std::optional<std::string> base_hash;
  try {
    const SftpRootFiles::FileBytes base = files.read(target, kSftpTextReadLimit);
    (void)decode_text_bytes(base.bytes);
    base_hash = content_sha256(base.bytes);
  } catch (const AppError& error) {
    if (error.kind != AppErrorKind::NotFound) throw;
  }
  if (base_hash) {
    // Never allowed to empty a file: the agent cannot wipe a file's content.
    return file_stat_to_json(
        save_remote_file_checked(*client, *sources.remote_saves, target, content, false, *base_hash, &files));
  }

  // A new file gets its content in one step, so a failure leaves no file of
  // its own to take away by name (a name that may lead elsewhere by then).
  validate_remote_file_path(target);
  const KeyedLocks::Held held = sources.remote_saves->lock(target);
  const TempWriteOutcome created = files.create(target, content);
  return file_stat_to_json(SftpWriteResult{created.attributes.size.value_or(content.size()),
                                           format_remote_mtime(created.attributes.mtime), content_sha256(content)});
}

Json run_remote_delete_path(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string profile_id = require_tool_string_argument(call.arguments, "profileId");
  const std::string path = require_tool_string_argument(call.arguments, "path");
  const auto client = session_client(sources, call, profile_id);
  sftp_remove_path(*client, path);
  Json out = Json::object();
  out["deleted"] = path;
  return out;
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
  SshExecOutput output = ssh_exec(*sources.ssh_sessions, WindowProfileKey{call.owner_label, profile_id},
                                  remote_exec_command_line(root, command), timeout, &call.cancel);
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


// The file before a write or delete, for the turn's change list.
std::optional<AgentToolFileChange> capture_remote_file(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string* profile_id = tool_text_argument(call.arguments, "profileId");
  const std::string* path = tool_text_argument(call.arguments, "path");
  if (!profile_id || !path || !call.scope || !call.scope->remote_root) return std::nullopt;
  const std::string& root = *call.scope->remote_root;
  AgentToolFileChange change{*profile_id, root, *path, std::nullopt, std::nullopt, false};
  if (call.tool_name == "remote_write_text") change.after = tool_optional_text(call.arguments, "content");
  std::shared_ptr<SftpClient> client;
  try {
    client = ensure_ssh_profile_for_agent(sources.profiles, sources.ssh_sessions, call.scope->owner_label, *profile_id);
  } catch (const AppError&) {
    return std::nullopt;
  }
  try {
    change.before = read_remote_text_within(*client, root, *path);
    change.before_known = true;
  } catch (const AppError& error) {
    // A write to a missing file creates it: the state before is known.
    change.before_known = error.kind == AppErrorKind::NotFound && call.tool_name == "remote_write_text";
  } catch (const std::exception&) {
    change.before_known = false;
  }
  return change;
}

// The file a write would replace, read the way remote_read_text reads it;
// nothing when it cannot be read.
std::optional<std::string> remote_file_text(const AgentRemoteSources& sources, const Json& arguments) {
  const std::string* owner = tool_text_argument(arguments, "_ownerLabel");
  const std::string* profile_id = tool_text_argument(arguments, "profileId");
  const std::string* path = tool_text_argument(arguments, "path");
  const std::string* root = tool_text_argument(arguments, "_workspaceRoot");
  if (!owner || !profile_id || !path || !root) return std::nullopt;
  try {
    const auto client = ensure_ssh_profile_for_agent(sources.profiles, sources.ssh_sessions, *owner, *profile_id);
    return read_remote_text_within(*client, *root, *path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr std::array kRiskyWords = {
    "rm"sv,     "mkfs"sv,   "halt"sv,   "rmdir"sv,   "shred"sv,    "fdisk"sv,    "unlink"sv,   "wipefs"sv,
    "parted"sv, "dropdb"sv, "reboot"sv, "userdel"sv, "truncate"sv, "groupdel"sv, "shutdown"sv, "poweroff"sv,
};

struct WordPair {
  std::string_view first;
  std::string_view second;
};
constexpr std::array kRiskyPairs = {
    WordPair{"git", "clean"},      WordPair{"find", "-delete"}, WordPair{"image", "prune"},
    WordPair{"docker", "prune"},   WordPair{"system", "prune"}, WordPair{"volume", "prune"},
    WordPair{"kubectl", "delete"},
};

bool risky_word(std::string_view word) {
  for (std::string_view candidate : kRiskyWords) {
    if (candidate == word) return true;
  }
  return false;
}

}  // namespace

bool is_risky_remote_command(std::string_view command) {
  std::string folded(command);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '(' || c == ')' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == ';' || c == '|') c = ' ';
  }
  std::vector<std::string_view> words;
  const std::string_view text = folded;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\n\r\v\f", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n\r\v\f", start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (risky_word(words[i])) return true;
    if (i + 1 < words.size()) {
      for (const WordPair& pair : kRiskyPairs) {
        if (words[i] == pair.first && words[i + 1] == pair.second) return true;
      }
    }
    if (i + 2 < words.size() && words[i] == "git" && words[i + 1] == "reset" && words[i + 2] == "--hard") {
      return true;
    }
  }
  return false;
}

AgentTools remote_agent_tools(AgentRemoteSources sources) {
  const auto body = [sources](Json (*run)(const AgentRemoteSources&, const AgentToolCall&)) {
    return [sources, run](const AgentToolCall& call) { return run(sources, call); };
  };
  // Every remote tool names the conversation's own connection and stays in
  // its trusted folder.
  const auto check = [sources](const std::string_view name) {
    return [sources, name](const AgentToolScope& scope, Json& arguments) {
      check_remote_tool_arguments(sources, name, scope, arguments);
    };
  };
  const auto capture = [sources](const AgentToolCall& call) { return capture_remote_file(sources, call); };
  const auto profile_path = [] {
    return tool_object_schema({{"profileId", "string"}, {"path", "string"}}, {"profileId", "path"});
  };
  AgentTools tools;
  tools.push_back(AgentTool{
      .name = "remote_list",
      .description = "Lista um diretório SFTP de um perfil SSH conectado (até 300 itens por chamada).",
      .schema = profile_path,
      .run = body(&run_remote_list),
      .check = check("remote_list"),
  });
  tools.push_back(AgentTool{
      .name = "remote_read_text",
      .description = "Lê um arquivo de texto via SFTP em um perfil SSH conectado. Retorna no máximo 48 KB; para "
                     "trechos específicos de arquivos grandes prefira remote_exec com grep/sed.",
      .schema = profile_path,
      .run = body(&run_remote_read_text),
      .check = check("remote_read_text"),
  });
  tools.push_back(AgentTool{
      .name = "remote_write_text",
      .description = "Substitui um arquivo de texto via SFTP respeitando o modo de aprovação escolhido; não permite "
                     "apagar acidentalmente um arquivo para vazio.",
      .schema =
          [] {
            return tool_object_schema({{"profileId", "string"}, {"path", "string"}, {"content", "string"}},
                                      {"profileId", "path", "content"});
          },
      .run = body(&run_remote_write_text),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"path", "Permitir gravação no servidor?",
                                        "O Codex quer substituir o conteúdo de um arquivo remoto via SFTP."},
      .preview = [sources](const AgentToolCall& call,
                           AgentToolPreview& preview) { preview.old_content = remote_file_text(sources, call.arguments); },
      .check = check("remote_write_text"),
      .capture = capture,
  });
  tools.push_back(AgentTool{
      .name = "remote_delete_path",
      .description = "Exclui com confirmação um arquivo ou diretório remoto via SFTP.",
      .schema = profile_path,
      .run = body(&run_remote_delete_path),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"path", "Permitir exclusão no servidor?",
                                        "O Codex quer excluir permanentemente um caminho remoto via SFTP."},
      .asks_in_full_mode = agent_tool_always(),
      .check = check("remote_delete_path"),
      .capture = capture,
  });
  tools.push_back(AgentTool{
      .name = "remote_exec",
      .description = "Executa, a partir da raiz confiável e respeitando o modo de aprovação escolhido, um comando num "
                     "perfil SSH conectado. O shell não é uma sandbox: o comando pode acessar outros caminhos do "
                     "servidor. Retorna stdout, stderr e exit code (até 16 KB de saída cada; filtre com "
                     "grep/head/tail).",
      .schema =
          [] {
            Json props = Json::object();
            props["profileId"] = tool_typed("string");
            props["command"] = tool_typed("string");
            props["timeoutSeconds"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 120}};
            return tool_schema_with_properties(std::move(props), {"profileId", "command"});
          },
      .run = body(&run_remote_exec),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"profileId", "Permitir comando SSH?",
                                        "O Codex quer executar um comando no servidor selecionado. O "
                                        "shell começa no workspace confiável, mas "
                                        "o comando pode acessar outros caminhos do servidor; esta "
                                        "aprovação é uma elevação explícita e vale "
                                        "uma vez."},
      // A destructive command still asks in full-access mode.
      .asks_in_full_mode =
          [](const Json& arguments, std::optional<bool>) {
            const std::string* command = tool_text_argument(arguments, "command");
            return !command || is_risky_remote_command(*command);
          },
      .check = check("remote_exec"),
  });
  return tools;
}

}  // namespace qv

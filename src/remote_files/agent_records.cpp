#include "remote_files/agent_tools.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "json/json.h"
#include "remote_files/agent_checks.h"
#include "ssh/window_sftp.h"

namespace qv {
namespace {

using namespace std::string_view_literals;

// The file before a write or delete, for the turn's change list.
std::optional<AgentToolFileChange> capture_remote_file(const AgentRemoteSources& sources, const AgentToolCall& call) {
  const std::string* profile_id = tool_text_argument(call.arguments, "profileId");
  const std::string* path = tool_text_argument(call.arguments, "path");
  if (!profile_id || !path || !call.scope || !call.scope->remote_root) return std::nullopt;
  const std::string& root = *call.scope->remote_root;
  AgentToolFileChange change{*profile_id, root, *path, std::nullopt, std::nullopt, false};
  if (call.tool_name == "remote_write_text") change.after = tool_optional_text(call.arguments, "content");
  try {
    (void)ensure_ssh_profile_for_agent(sources.profiles, sources.ssh_sessions, call.scope->owner_label, *profile_id);
  } catch (const AppError&) {
    return std::nullopt;
  }
  try {
    // Read the way the tool reads: on the shell route the file the folder
    // holds, never what a path walked again leads to.
    change.before = read_remote_text_within(sources, call.scope->owner_label, *profile_id, root, *path, call.cancel);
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
std::optional<std::string> remote_file_text(const AgentRemoteSources& sources, const Json& arguments,
                                            const CancellationToken& cancel) {
  const std::string* owner = tool_text_argument(arguments, "_ownerLabel");
  const std::string* profile_id = tool_text_argument(arguments, "profileId");
  const std::string* path = tool_text_argument(arguments, "path");
  const std::string* root = tool_text_argument(arguments, "_workspaceRoot");
  if (!owner || !profile_id || !path || !root) return std::nullopt;
  try {
    return read_remote_text_within(sources, *owner, *profile_id, *root, *path, cancel);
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
      .run = agent_tool_body(sources, &run_remote_list),
      .check = check("remote_list"),
  });
  tools.push_back(AgentTool{
      .name = "remote_read_text",
      .description = "Lê um arquivo de texto via SFTP em um perfil SSH conectado. Retorna no máximo 48 KB; para "
                     "trechos específicos de arquivos grandes prefira remote_exec com grep/sed.",
      .schema = profile_path,
      .run = agent_tool_body(sources, &run_remote_read_text),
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
      .run = agent_tool_body(sources, &run_remote_write_text),
      .queues = agent_tool_always(),
      .approval = AgentToolApprovalRule{"path", "Permitir gravação no servidor?",
                                        "O Codex quer substituir o conteúdo de um arquivo remoto via SFTP."},
      .preview =
          [sources](const AgentToolCall& call, AgentToolPreview& preview) {
            preview.old_content = remote_file_text(sources, call.arguments, call.cancel);
          },
      .check = check("remote_write_text"),
      .capture = capture,
  });
  tools.push_back(AgentTool{
      .name = "remote_delete_path",
      .description = "Exclui com confirmação um arquivo ou diretório remoto via SFTP.",
      .schema = profile_path,
      .run = agent_tool_body(sources, &run_remote_delete_path),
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
      .run = agent_tool_body(sources, &run_remote_exec),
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

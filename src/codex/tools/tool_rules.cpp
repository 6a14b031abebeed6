#include "codex/tools/tool_rules.h"

#include <array>
#include <string>
#include <vector>

#include "database/sql/classify.h"
#include "json/json.h"

namespace qv {
namespace {

using namespace std::string_view_literals;

std::string text_argument(const Json& arguments, std::string_view name) {
  const std::string* text = tool_text_argument(arguments, name);
  return text ? *text : std::string();
}

bool has_text_argument(const Json& arguments, std::string_view name) {
  return tool_text_argument(arguments, name) != nullptr;
}

constexpr std::array kAlwaysChanging = {
    "remote_exec"sv,        "local_write_text"sv,     "api_send_request"sv,   "remote_write_text"sv,
    "bucket_write_text"sv,  "remote_delete_path"sv,   "api_create_request"sv, "api_update_request"sv,
    "api_delete_request"sv, "bucket_delete_object"sv,
};

struct NamedRule {
  std::string_view tool;
  ToolApprovalRule rule;
};

constexpr std::array kApprovalRules = {
    NamedRule{"database_query",
              {"profileId", "Permitir alteração no banco de dados?",
               "O Codex quer executar uma instrução SQL que altera dados ou "
               "estrutura do banco."}},
    NamedRule{"remote_exec",
              {"profileId", "Permitir comando SSH?",
               "O Codex quer executar um comando no servidor selecionado. O "
               "shell começa no workspace confiável, mas "
               "o comando pode acessar outros caminhos do servidor; esta "
               "aprovação é uma elevação explícita e vale "
               "uma vez."}},
    NamedRule{"local_write_text",
              {"path", "Permitir gravação no computador?",
               "O Codex quer criar ou substituir um arquivo dentro de uma "
               "pasta local autorizada no Quorvalent."}},
    NamedRule{"api_send_request",
              {"requestId", "Permitir envio real da requisição?",
               "O Codex quer enviar de verdade uma requisição salva do cliente "
               "de API - isso pode afetar um sistema "
               "real."}},
    NamedRule{"remote_write_text",
              {"path", "Permitir gravação no servidor?",
               "O Codex quer substituir o conteúdo de um arquivo remoto via SFTP."}},
    NamedRule{"bucket_write_text",
              {"key", "Permitir gravação no bucket?", "O Codex quer criar ou substituir um objeto no bucket S3."}},
    NamedRule{
        "remote_delete_path",
        {"path", "Permitir exclusão no servidor?", "O Codex quer excluir permanentemente um caminho remoto via SFTP."}},
    NamedRule{
        "api_create_request",
        {"name", "Permitir criar requisição salva?", "O Codex quer criar uma nova requisição no cliente de API."}},
    NamedRule{"api_update_request",
              {"requestId", "Permitir editar requisição salva?",
               "O Codex quer alterar uma requisição existente no cliente de API."}},
    NamedRule{"api_delete_request",
              {"requestId", "Permitir excluir requisição salva?",
               "O Codex quer excluir permanentemente uma requisição do cliente "
               "de API."}},
    NamedRule{"bucket_delete_object",
              {"key", "Permitir exclusão no bucket?", "O Codex quer excluir permanentemente um objeto do bucket S3."}},
};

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

constexpr std::array kAskInFullMode = {
    "api_send_request"sv,   "bucket_write_text"sv,    "remote_delete_path"sv,
    "api_delete_request"sv, "bucket_delete_object"sv,
};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view candidate : words) {
    if (candidate == word) return true;
  }
  return false;
}

}  // namespace

const std::string* tool_text_argument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(std::string(name));
  return found != arguments.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

bool sql_text_reads_only(std::string_view sql) { return classify_sql_statements(sql).reads_only; }

namespace {

bool query_reads_only(const Json& arguments, std::optional<bool> sql_reads_only) {
  return sql_reads_only ? *sql_reads_only : sql_text_reads_only(text_argument(arguments, "sql"));
}

}  // namespace

bool is_mutating_tool_call(std::string_view name, const Json& arguments, std::optional<bool> sql_reads_only) {
  if (one_of(name, kAlwaysChanging)) return true;
  if (name == "database_query") {
    return has_text_argument(arguments, "sql") && !query_reads_only(arguments, sql_reads_only);
  }
  return false;
}

std::optional<ToolApprovalRule> tool_approval_rule(std::string_view name, const Json& arguments,
                                                   std::optional<bool> sql_reads_only) {
  for (const NamedRule& named : kApprovalRules) {
    if (named.tool != name) continue;
    if (name == "database_query" && query_reads_only(arguments, sql_reads_only)) return std::nullopt;
    return named.rule;
  }
  return std::nullopt;
}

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
    if (one_of(words[i], kRiskyWords)) return true;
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

bool needs_approval_in_full_mode(std::string_view name, const Json& arguments, std::optional<bool> sql_reads_only) {
  if (name == "remote_exec") {
    return !has_text_argument(arguments, "command") || is_risky_remote_command(text_argument(arguments, "command"));
  }
  if (name == "database_query") return !query_reads_only(arguments, sql_reads_only);
  return one_of(name, kAskInFullMode);
}

}  // namespace qv

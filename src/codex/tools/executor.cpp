#include "codex/tools/executor.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <utility>

#include "codex/tool_helpers.h"
#include "codex/tools/api_tools.h"
#include "codex/tools/database_tools.h"
#include "codex/tools/local_tools.h"
#include "codex/tools/remote_tools.h"
#include "codex/tools/s3_tools.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "text/utf8_cut.h"

namespace qv {
namespace {

struct ToolRow {
  std::string_view name;
  CodexToolArm arm;
};

// Every workbench tool the agent may call, browser tools aside. Names are
// compared exactly: no namespace, no case folding, no trimming.
constexpr std::array kToolTable{
    ToolRow{"list_connections", &run_list_connections},
    ToolRow{"local_list_roots", &run_local_list_roots},
    ToolRow{"local_list", &run_local_list},
    ToolRow{"local_read_text", &run_local_read_text},
    ToolRow{"local_write_text", &run_local_write_text},
    ToolRow{"remote_list", &run_remote_list},
    ToolRow{"remote_read_text", &run_remote_read_text},
    ToolRow{"remote_write_text", &run_remote_write_text},
    ToolRow{"remote_delete_path", &run_remote_delete_path},
    ToolRow{"remote_exec", &run_remote_exec},
    ToolRow{"bucket_list", &run_bucket_list},
    ToolRow{"bucket_read_text", &run_bucket_read_text},
    ToolRow{"bucket_write_text", &run_bucket_write_text},
    ToolRow{"bucket_delete_object", &run_bucket_delete_object},
    ToolRow{"database_list_databases", &run_database_list_databases},
    ToolRow{"database_list_schemas", &run_database_list_schemas},
    ToolRow{"database_list_tables", &run_database_list_tables},
    ToolRow{"database_list_columns", &run_database_list_columns},
    ToolRow{"database_query", &run_database_query},
    ToolRow{"api_list_collections", &run_api_list_collections},
    ToolRow{"api_get_request", &run_api_get_request},
    ToolRow{"api_create_request", &run_api_create_request},
    ToolRow{"api_update_request", &run_api_update_request},
    ToolRow{"api_delete_request", &run_api_delete_request},
    ToolRow{"api_send_request", &run_api_send_request},
};

}  // namespace

Json run_codex_tool(const CodexManager::Handles &handles, std::string_view name, const Json &arguments,
                    const CancellationToken &cancel, const CodexSqlReading *sql_reading) {
  // The owner comes first: without it no arm could tell whose connections
  // are meant, whatever the tool.
  std::string owner_label = require_tool_string_argument(arguments, "_ownerLabel");
  for (const ToolRow &row : kToolTable) {
    if (row.name == name) {
      return row.arm(CodexToolCall{handles, std::move(owner_label), arguments, cancel, sql_reading});
    }
  }
  throw validation_error(fmt::format("Ferramenta do Quorvalent desconhecida: {}.", name));
}

Json cap_tool_list_result(Json value) {
  if (!value.is_array()) return value;
  const std::size_t total = value.size();
  Json result = Json::object();
  if (total <= kToolListCap) {
    result["entries"] = std::move(value);
    result["total"] = total;
    return result;
  }
  Json kept = Json::array();
  for (std::size_t i = 0; i < kToolListCap; ++i) kept.push_back(std::move(value[i]));
  result["entries"] = std::move(kept);
  result["notice"] = fmt::format(
      "Listagem cortada em {} de {} itens para economizar "
      "contexto. Refine o caminho/prefixo para ver o restante.",
      kToolListCap, total);
  result["total"] = total;
  result["truncated"] = true;
  return result;
}

Json build_tool_text_result(std::string_view name_key, std::string name_value, std::string_view text,
                            std::uint64_t size) {
  Json result = Json::object();
  result[std::string(name_key)] = std::move(name_value);
  if (text.size() <= kToolTextCap) {
    result["content"] = std::string(text);
    result["size"] = size;
    return result;
  }
  const std::string_view kept = text::truncate_utf8(text, kToolTextCap);
  result["content"] = std::string(kept);
  result["notice"] = fmt::format(
      "Conteúdo cortado em {} bytes de {} totais para economizar "
      "contexto. Se realmente precisar do restante, peça "
      "um trecho específico (ex.: via remote_exec com sed/grep).",
      kept.size(), size);
  result["size"] = size;
  result["truncated"] = true;
  return result;
}

std::string join_tool_local_path(std::string_view root, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return (std::filesystem::path(root) / std::filesystem::path(path)).string();
}

void check_tool_write_size(std::size_t bytes) {
  if (bytes > kToolWriteCap) throw file_too_large_error(bytes, kToolWriteCap);
}

}  // namespace qv

#include "codex/tool_helpers.h"

#include "browser/capture_json.h"
#include "codex/sorted_json.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "json/write.h"
#include "text/utf8.h"

namespace qv {

std::string require_tool_string_argument(const Json& arguments, std::string_view name) {
  if (arguments.is_object()) {
    const auto found = arguments.find(std::string(name));
    if (found != arguments.end() && found->is_string()) return found->get<std::string>();
  }
  throw validation_error("A ferramenta exige o campo " + std::string(name) + ".");
}

std::pair<std::string, std::string> local_write_target_parts(const std::string& path) {
  std::string_view text = path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : text.substr(0, slash == 0 ? 1 : slash);
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (slash == std::string_view::npos || text == "/" || !text::is_valid_utf8(parent)) {
    throw validation_error("O arquivo local não possui uma pasta de destino válida.");
  }
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    throw validation_error("O arquivo local não possui um nome válido.");
  }
  return {std::string(parent), std::string(name)};
}

Json file_stat_to_json(const SftpWriteResult& saved) { return json::Codec<SftpWriteResult>::encode(saved); }

Json remote_entries_to_json(const std::vector<SftpDirEntry>& entries) {
  Json out = Json::array();
  for (const SftpDirEntry& entry : entries) out.push_back(json::Codec<SftpDirEntry>::encode(entry));
  return out;
}

Json columns_to_json(const std::vector<DbColumn>& columns) {
  Json out = Json::array();
  for (const DbColumn& column : columns) out.push_back(json::Codec<DbColumn>::encode(column));
  return out;
}

Json environment_tag_to_json(const std::optional<Environment>& tag) {
  if (!tag) return nullptr;
  return json::Codec<Environment>::encode(*tag);
}

std::optional<ApiRequest> find_api_request_by_id(const std::vector<ApiRequest>& requests, std::string_view id) {
  for (const ApiRequest& request : requests) {
    if (request.id == id) return request;
  }
  return std::nullopt;
}

std::optional<std::string> approval_arguments_preview(const Json& arguments) {
  Json copy = arguments;
  if (copy.is_object()) copy.erase("requestId");
  try {
    return json::write_pretty(sorted_json_members(copy));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::pair<std::string, std::string> check_browser_control_allowed(const CodexConversationPolicy& policy) {
  if (!policy.browser_control) {
    throw permission_denied_error("O controle do navegador não está autorizado nesta conversa.");
  }
  if (!policy.browser_session_id || policy.browser_session_id->empty()) {
    throw not_found_error("sessão de navegador vinculada");
  }
  return {policy.owner_label, *policy.browser_session_id};
}

std::optional<std::uint64_t> tool_non_negative_integer(const Json* value) {
  if (value && value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> tool_non_negative_integer(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(std::string(name));
  return found == arguments.end() ? std::nullopt : tool_non_negative_integer(&*found);
}

std::uint64_t require_backend_dom_node_id(const Json* value) {
  if (const auto id = tool_non_negative_integer(value)) return *id;
  throw validation_error("Informe backendDomNodeId retornado por browser_inspect.");
}

std::vector<browser::BrowserConsoleEntry> recent_console_problems(
    const std::vector<browser::BrowserConsoleEntry>& entries, std::size_t count) {
  std::vector<browser::BrowserConsoleEntry> kept;
  for (auto it = entries.rbegin(); it != entries.rend() && kept.size() < count; ++it) {
    if (it->level == "warning" || it->level == "error") kept.push_back(*it);
  }
  return kept;
}

std::vector<browser::BrowserNetworkEntry> recent_failed_requests(
    const std::vector<browser::BrowserNetworkEntry>& entries, std::size_t count) {
  std::vector<browser::BrowserNetworkEntry> kept;
  for (auto it = entries.rbegin(); it != entries.rend() && kept.size() < count; ++it) {
    if (it->failed || (it->status && *it->status >= 400)) kept.push_back(*it);
  }
  return kept;
}

}  // namespace qv

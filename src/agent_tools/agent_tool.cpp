#include "agent_tools/agent_tool.h"

#include <algorithm>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "text/utf8_cut.h"

namespace qv {

AgentTools AgentToolList::take() && {
  std::stable_sort(groups_.begin(), groups_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  AgentTools tools;
  for (auto& [position, group] : groups_) {
    for (AgentTool& tool : group) tools.push_back(std::move(tool));
  }
  groups_.clear();
  return tools;
}

AgentToolRule agent_tool_always() {
  return [](const Json&, std::optional<bool>) { return true; };
}

const AgentTool* find_agent_tool(const AgentTools& tools, std::string_view name) {
  const AgentTool* family = nullptr;
  for (const AgentTool& tool : tools) {
    if (!tool.family && tool.name == name) return &tool;
    if (tool.family && !family && name.starts_with(tool.name)) family = &tool;
  }
  return family;
}

Json run_agent_tool(const AgentTools& tools, std::string_view name, const Json& arguments,
                    const CancellationToken& cancel, const AgentToolScope* scope, const AgentToolReading* reading) {
  // The owner comes first: without it no body could tell whose connections
  // are meant, whatever the tool.
  std::string owner_label = require_tool_string_argument(arguments, "_ownerLabel");
  if (const AgentTool* tool = find_agent_tool(tools, name); tool && tool->run) {
    return tool->run(AgentToolCall{std::move(owner_label), arguments, cancel, scope, reading, name});
  }
  throw validation_error(fmt::format("Ferramenta do Quorvalent desconhecida: {}.", name));
}

const std::string* tool_text_argument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(std::string(name));
  return found != arguments.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> tool_optional_text(const Json& arguments, std::string_view name) {
  const std::string* text = tool_text_argument(arguments, name);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::string require_tool_string_argument(const Json& arguments, std::string_view name) {
  if (const std::string* text = tool_text_argument(arguments, name)) return *text;
  throw validation_error("A ferramenta exige o campo " + std::string(name) + ".");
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

Json cap_tool_list_result(Json value, std::optional<std::uint64_t> listed_of) {
  if (!value.is_array()) return value;
  const std::uint64_t total = std::max<std::uint64_t>(listed_of.value_or(value.size()), value.size());
  Json result = Json::object();
  if (total <= kToolListCap) {
    result["entries"] = std::move(value);
    result["total"] = total;
    return result;
  }
  const std::size_t keep = std::min(value.size(), kToolListCap);
  Json kept = Json::array();
  for (std::size_t i = 0; i < keep; ++i) kept.push_back(std::move(value[i]));
  result["entries"] = std::move(kept);
  result["notice"] = fmt::format(
      "Listagem cortada em {} de {} itens para economizar "
      "contexto. Refine o caminho/prefixo para ver o restante.",
      keep, total);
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

AppError retry_or_restart_hint(std::string_view message) {
  return app_error_with_suggestion(new_app_error(AppErrorKind::Internal, message),
                                   "Tente novamente ou reinicie o Quorvalent.");
}

std::string require_codex_string_field(const Json& value, std::string_view member) {
  if (const std::string* text = tool_text_argument(value, member)) return *text;
  throw retry_or_restart_hint(fmt::format("Resposta do Codex sem o campo {}.", member));
}

void check_tool_write_size(std::size_t bytes) {
  if (bytes > kToolWriteCap) throw file_too_large_error(bytes, kToolWriteCap);
}

Json tool_typed(std::string_view type) { return Json{{"type", std::string(type)}}; }

Json tool_object_schema(const std::vector<std::pair<std::string_view, std::string_view>>& properties,
                        const std::vector<std::string_view>& required) {
  Json schema = Json::object();
  schema["type"] = "object";
  Json props = Json::object();
  for (const auto& [name, type] : properties) props[std::string(name)] = tool_typed(type);
  schema["properties"] = std::move(props);
  if (!required.empty()) {
    Json names = Json::array();
    for (const auto name : required) names.push_back(std::string(name));
    schema["required"] = std::move(names);
  }
  schema["additionalProperties"] = false;
  return schema;
}

Json tool_schema_with_properties(Json properties, const std::vector<std::string_view>& required) {
  Json schema = tool_object_schema({}, required);
  schema["properties"] = std::move(properties);
  return schema;
}

}  // namespace qv

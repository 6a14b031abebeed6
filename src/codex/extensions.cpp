#include "codex/extensions.h"

#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "json/decode.h"
#include "json/json.h"
#include "runtime/cancellation.h"
#include "text/utf8.h"

// The answer of codex_extensions; never read back.
template <>
struct qv::json::Codec<qv::CodexSkill> : qv::json::Record<qv::CodexSkill> {
  using T = qv::CodexSkill;
  static constexpr std::string_view name = "CodexSkill";
  static constexpr auto fields = std::tuple{Field{"name", &T::name}, Field{"description", &T::description},
                                            Field{"scope", &T::scope}, Field{"enabled", &T::enabled}};
};

template <>
struct qv::json::Codec<qv::CodexHook> : qv::json::Record<qv::CodexHook> {
  using T = qv::CodexHook;
  static constexpr std::string_view name = "CodexHook";
  static constexpr auto fields =
      std::tuple{Field{"key", &T::key}, Field{"eventName", &T::event_name}, Field{"source", &T::source},
                 Field{"enabled", &T::enabled}, Field{"trustStatus", &T::trust_status}};
};

template <>
struct qv::json::Codec<qv::CodexMcpServer> : qv::json::Record<qv::CodexMcpServer> {
  using T = qv::CodexMcpServer;
  static constexpr std::string_view name = "CodexMcpServer";
  static constexpr auto fields =
      std::tuple{Field{"name", &T::name}, Field{"authStatus", &T::auth_status}, Field{"toolCount", &T::tool_count},
                 Field{"resourceCount", &T::resource_count}};
};

template <>
struct qv::json::Codec<qv::CodexExtensions> : qv::json::Record<qv::CodexExtensions> {
  using T = qv::CodexExtensions;
  static constexpr std::string_view name = "CodexExtensions";
  static constexpr auto fields = std::tuple{Field{"instructionSources", &T::instruction_sources},
                                            Field{"skills", &T::skills},
                                            Field{"hooks", &T::hooks},
                                            Field{"mcpServers", &T::mcp_servers},
                                            Field{"skillErrorCount", &T::skill_error_count},
                                            Field{"hookWarningCount", &T::hook_warning_count},
                                            Field{"hookErrorCount", &T::hook_error_count},
                                            Field{"builtInToolCount", &T::built_in_tool_count},
                                            Field{"truncated", &T::truncated}};
};

namespace qv {
namespace {

constexpr std::string_view kNoMcpInventory = "O Codex não retornou o inventário MCP.";
constexpr std::string_view kEllipsis = "\u2026";

bool non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

std::string text_or(const Json& object, std::string_view name, std::string_view fallback) {
  const Json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

bool flag_or(const Json& object, std::string_view name, bool fallback) {
  const Json* value = member(object, name);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

std::uint64_t array_length(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value && value->is_array() ? value->size() : 0;
}

// The "data" array of an answer that is a non-empty object, else none.
const Json* data_array(const Json& answer) {
  if (!non_empty_object(answer)) return nullptr;
  const Json* data = member(answer, "data");
  return data && data->is_array() ? data : nullptr;
}

std::string cut_description(const std::string& description) {
  const std::string_view kept = text::first_scalars(description, kCodexSkillDescriptionLimit);
  if (kept.size() == description.size()) return description;
  return std::string(kept) + std::string(kEllipsis);
}

std::optional<CodexSkill> read_skill(const Json& entry) {
  if (!non_empty_object(entry)) return std::nullopt;
  const Json* name = member(entry, "name");
  if (!name || !name->is_string()) return std::nullopt;
  CodexSkill skill;
  skill.name = name->get<std::string>();
  skill.description = cut_description(text_or(entry, "description", ""));
  skill.scope = text_or(entry, "scope", "repo");
  skill.enabled = flag_or(entry, "enabled", true);
  return skill;
}

std::optional<CodexHook> read_hook(const Json& entry) {
  if (!non_empty_object(entry)) return std::nullopt;
  const Json* key = member(entry, "key");
  if (!key || !key->is_string()) return std::nullopt;
  CodexHook hook;
  hook.key = key->get<std::string>();
  hook.event_name = text_or(entry, "eventName", "");
  hook.source = text_or(entry, "source", "unknown");
  hook.enabled = flag_or(entry, "enabled", false);
  hook.trust_status = text_or(entry, "trustStatus", "untrusted");
  return hook;
}

// The walk over the entries of a skills or hooks answer: each entry's items,
// in order, up to `limit` kept in all; an item met once the limit is reached
// marks the result cut and ends that entry's list.
template <class Item, class Read, class Count>
void gather(const Json& answer, std::string_view items_name, std::size_t limit, std::vector<Item>& kept,
            bool& truncated, Read read, Count count) {
  const Json* data = data_array(answer);
  if (!data) return;
  for (const Json& entry : *data) {
    if (!non_empty_object(entry)) continue;
    count(entry);
    const Json* items = member(entry, items_name);
    if (!items || !items->is_array()) continue;
    for (const Json& item : *items) {
      if (kept.size() >= limit) {
        truncated = true;
        break;
      }
      if (auto record = read(item)) kept.push_back(std::move(*record));
    }
  }
}

}  // namespace

Json list_mcp_server_status(CodexConnection& connection, const CancellationToken* cancel) {
  Json kept = Json::array();
  bool truncated = false;
  std::optional<std::string> cursor;
  for (std::size_t sent = 1;; ++sent) {
    Json params = Json::object();
    params["cursor"] = cursor ? Json(*cursor) : Json(nullptr);
    params["detail"] = "toolsAndAuthOnly";
    params["limit"] = kCodexMcpServerLimit;
    const Json page = send_codex_request(connection, "mcpServerStatus/list", std::move(params), cancel);
    const Json* data = data_array(page);
    if (!data) throw retry_or_restart_hint(kNoMcpInventory);
    for (const Json& entry : *data) {
      if (kept.size() >= kCodexMcpServerLimit) {
        truncated = true;
        break;
      }
      kept.push_back(entry);
    }
    const Json* next = member(page, "nextCursor");
    cursor = next && next->is_string() ? std::optional(next->get<std::string>()) : std::nullopt;
    if (!cursor) break;
    if (kept.size() >= kCodexMcpServerLimit) {
      truncated = true;
      break;
    }
    if (sent >= kCodexMcpPageLimit) break;
  }
  Json listing = Json::object();
  listing["data"] = std::move(kept);
  listing["truncated"] = truncated;
  return listing;
}

std::optional<CodexMcpServer> read_mcp_server_entry(const Json& entry) {
  if (!non_empty_object(entry)) return std::nullopt;
  const Json* name = member(entry, "name");
  if (!name || !name->is_string()) return std::nullopt;
  CodexMcpServer server;
  server.name = name->get<std::string>();
  server.auth_status = text_or(entry, "authStatus", "unsupported");
  const Json* tools = member(entry, "tools");
  server.tool_count = tools && tools->is_object() ? tools->size() : 0;
  server.resource_count = array_length(entry, "resources") + array_length(entry, "resourceTemplates");
  return server;
}

CodexExtensions build_codex_extensions(std::vector<std::string> instruction_sources, const Json& skills,
                                       const Json& hooks, const Json& mcp_listing, const Json& catalogue) {
  CodexExtensions out;
  out.instruction_sources = std::move(instruction_sources);
  gather(skills, "skills", kCodexSkillLimit, out.skills, out.truncated, read_skill,
         [&](const Json& entry) { out.skill_error_count += array_length(entry, "errors"); });
  gather(hooks, "hooks", kCodexHookLimit, out.hooks, out.truncated, read_hook, [&](const Json& entry) {
    out.hook_warning_count += array_length(entry, "warnings");
    out.hook_error_count += array_length(entry, "errors");
  });
  if (const Json* data = data_array(mcp_listing)) {
    if (data->size() > kCodexMcpServerLimit) out.truncated = true;
    std::size_t read = 0;
    for (const Json& entry : *data) {
      if (read++ >= kCodexMcpServerLimit) break;
      if (auto server = read_mcp_server_entry(entry)) out.mcp_servers.push_back(std::move(*server));
    }
    const Json* cut = member(mcp_listing, "truncated");
    if (cut && cut->is_boolean() && cut->get<bool>()) out.truncated = true;
  }
  if (catalogue.is_array() && !catalogue.empty() && catalogue.front().is_object()) {
    const Json* tools = member(catalogue.front(), "tools");
    if (tools && tools->is_array()) out.built_in_tool_count = tools->size();
  }
  return out;
}

Json write_codex_extensions(const CodexExtensions& extensions) { return json::encode(extensions); }

}  // namespace qv

// What extends the agent in a working folder: the instruction sources of the
// open conversation, the skills and hooks the program finds there, its MCP
// servers and the number of workbench tools. The program's answers are read
// leniently and bounded (100 skills, 100 hooks, 50 servers), with one flag
// telling that something was left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_fwd.h"

namespace qv {

class CancellationToken;
class CodexConnection;

inline constexpr std::size_t kCodexSkillLimit = 100;
inline constexpr std::size_t kCodexHookLimit = 100;
inline constexpr std::size_t kCodexMcpServerLimit = 50;
inline constexpr std::size_t kCodexMcpPageLimit = 5;
inline constexpr std::size_t kCodexSkillDescriptionLimit = 240;

struct CodexSkill {
  std::string name;
  std::string description;
  std::string scope;
  bool enabled = true;
};

struct CodexHook {
  std::string key;
  std::string event_name;
  std::string source;
  bool enabled = false;
  std::string trust_status;
};

struct CodexMcpServer {
  std::string name;
  std::string auth_status;
  std::uint64_t tool_count = 0;
  std::uint64_t resource_count = 0;
};

struct CodexExtensions {
  std::vector<std::string> instruction_sources;
  std::vector<CodexSkill> skills;
  std::vector<CodexHook> hooks;
  std::vector<CodexMcpServer> mcp_servers;
  std::uint64_t skill_error_count = 0;
  std::uint64_t hook_warning_count = 0;
  std::uint64_t hook_error_count = 0;
  std::uint64_t built_in_tool_count = 0;
  bool truncated = false;
};

// Pages through "mcpServerStatus/list" (at most five requests, 50 entries):
// {"data": the entries as sent, "truncated": bool}. Throws the failed
// request's error, or the internal error for a page without a "data" array.
Json list_mcp_server_status(CodexConnection& connection, const CancellationToken* cancel = nullptr);

std::optional<CodexMcpServer> read_mcp_server_entry(const Json& entry);
// Never fails: answers of another shape give empty lists and zero counts.
// The built-in tools are counted in `catalogue`, the tool catalogue the
// program is told of.
CodexExtensions build_codex_extensions(std::vector<std::string> instruction_sources, const Json& skills,
                                       const Json& hooks, const Json& mcp_listing, const Json& catalogue = Json());
Json write_codex_extensions(const CodexExtensions& extensions);

}  // namespace qv

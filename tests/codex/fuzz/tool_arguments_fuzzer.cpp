// Fuzz target for what the dispatcher decides from the agent's arguments and
// a server's answers: the first line is a path as a server might answer a
// realpath, the second a command, the rest the arguments' JSON. A path is
// either refused or comes back absolute and clean (no empty, "." or ".."
// segment) and unchanged by a second pass; the rules never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/application.h"
#include "shell/agent_tool_sources.h"
#include "codex/tools/tool_rules.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "place/place.h"
#include "remote_files/agent_checks.h"
#include "remote_files/agent_tools.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

std::string_view next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

constexpr const char* kTools[] = {"database_query",    "remote_exec",       "local_write_text",   "api_send_request",
                                  "remote_write_text", "bucket_write_text", "remote_delete_path", "api_update_request",
                                  "local_read_text",   "browser_type",      "list_connections"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view path = next_line(rest);
  const std::string_view command = next_line(rest);

  try {
    const std::string clean = qv::normalize_agent_remote_path(path);
    require(!clean.empty() && clean.front() == '/');
    require(clean == "/" || clean.back() != '/');
    require(clean.find("//") == std::string::npos);
    require(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
    require(!clean.ends_with("/.") && !clean.ends_with("/.."));
    require(qv::normalize_agent_remote_path(clean) == clean);
    require(qv::remote_path_is_within(clean, clean));
    require(qv::remote_path_is_within("/", clean));
  } catch (const qv::AppError& error) {
    require(error.kind == qv::AppErrorKind::Validation);
  }
  (void)qv::is_risky_remote_command(command);

  qv::Json arguments;
  try {
    arguments = qv::Json::parse(rest);
  } catch (const std::exception&) {
    arguments = qv::Json{{"command", std::string(command)}, {"sql", std::string(command)}};
  }
  static const qv::AgentTools records = qv::gather_agent_tools(
      qv::application_commands(), {{}, [] { return std::shared_ptr<qv::browser::BrowserEngine>(); }});
  for (const char* name : kTools) {
    const qv::AgentTool* tool = qv::find_agent_tool(records, name);
    const bool changes = qv::is_mutating_tool_call(tool, arguments);
    const auto rule = qv::tool_approval_rule(tool, arguments);
    (void)qv::needs_approval_in_full_mode(tool, arguments);
    // Whatever asks in full-access mode asks outside it too.
    if (qv::needs_approval_in_full_mode(tool, arguments)) require(rule.has_value());
    // A tool that asks changes something, except a query without its text.
    if (rule && std::string_view(name) != "database_query") require(changes);
  }
  return 0;
}

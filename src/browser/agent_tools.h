// The agent's hands on the browser session the user bound to its
// conversation: inspecting the page, navigating, and clicking, typing and
// pressing keys as synthetic input. Every action first checks the grant and
// addresses only the bound session of the conversation's owner window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "browser/capture.h"
#include "json/json_fwd.h"
#include "runtime/waits.h"

namespace qv {

namespace browser {
class BrowserEngine;
}

// Most accessible nodes an inspection reports; reaching it marks the answer
// truncated.
inline constexpr std::size_t kBrowserInspectNodeLimit = 200;
inline constexpr std::size_t kBrowserInspectNameLimit = 300;
inline constexpr std::size_t kBrowserInspectEntryLimit = 50;
// Most characters one browser_type call enters.
inline constexpr std::size_t kBrowserTypeTextLimit = 4000;
// How long the page's input stays guarded when the tool never comes back
// to release it (the DevTools connection lost mid-call): long enough for
// any one call, short enough that the user's own typing is not held.
inline constexpr NamedWait kBrowserTypingGuardLimit{"browser.agent_typing_guard", std::chrono::seconds(30)};

// The browser tools, on the engine the function gives at each call (none:
// "sessão do navegador" is not found). Every other "browser_" name is refused
// after the grant check.
AgentTools browser_agent_tools(std::function<std::shared_ptr<browser::BrowserEngine>()> engine);

// (owner window, bound browser session) when the agent may drive the browser.
std::pair<std::string, std::string> check_browser_control_allowed(const AgentToolScope& scope);
// A non-negative integer node id within 64 bits; null for an absent member.
std::uint64_t require_backend_dom_node_id(const Json* value);
// Newest first, at most `count`: warnings and errors.
std::vector<browser::BrowserConsoleEntry> recent_console_problems(
    const std::vector<browser::BrowserConsoleEntry>& entries, std::size_t count);
// Newest first, at most `count`: failed requests and answers of 400 or more.
std::vector<browser::BrowserNetworkEntry> recent_failed_requests(
    const std::vector<browser::BrowserNetworkEntry>& entries, std::size_t count);

}  // namespace qv

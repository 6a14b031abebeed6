// The agent's hands on the browser session the user bound to its
// conversation: inspecting the page, navigating, and clicking, typing and
// pressing keys as synthetic input. Every action first checks the grant and
// addresses only the bound session of the conversation's owner window.
#pragma once

#include <string_view>

#include "codex/codex_manager.h"
#include "json/json_fwd.h"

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

// Throws AppError; the grant comes before the name is looked at.
Json run_codex_browser_tool(browser::BrowserEngine* engine, std::string_view name,
                            const CodexConversationPolicy& policy, const Json& arguments);

}  // namespace qv

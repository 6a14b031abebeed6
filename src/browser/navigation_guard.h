// What a browser session's pages may navigate to. The browser hands any
// address it cannot load itself (mailto:, a custom scheme) to the desktop's
// programs, and lets a page move its own top frame to addresses the
// workbench never opens (blob:, data:). DevTools can watch a navigation but
// not cancel it, so every document gets a script, in a world of its own that
// the page's scripts cannot reach or tamper with, that cancels such
// navigations before they start.
#pragma once

#include <string_view>

namespace qv::browser {

// The isolated world the script runs in.
inline constexpr std::string_view kNavigationGuardWorld = "quorvalent-navigation-guard";

// The top frame goes only to http, https and about:blank; a frame inside the
// page to anything the browser loads itself (http, https, about, blob, data),
// never to an address for another program.
std::string_view navigation_guard_script();

}  // namespace qv::browser

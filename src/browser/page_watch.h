// Following a page for the whole life of its document: a title set long
// after the load (once the page's data is in) must still reach the session
// and its window, and the page's area follows its window's size. Chromium
// tells no one when either changes, so every top-level document gets an
// observer, in a world of its own that the page cannot reach, reporting
// through bindings only that world sees.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace qv::browser {

inline constexpr std::string_view kPageWatchWorld = "quorvalent-page-watch";
inline constexpr std::string_view kTitleBinding = "__quorvalentTitleChanged";
inline constexpr std::string_view kViewportBinding = "__quorvalentViewportChanged";

// Reports the document's title at its start and at every change (at most
// 4096 characters of it; the session keeps far fewer), and the size of its
// window's page area in logical pixels as "WIDTH HEIGHT", at the start and
// whenever the window is resized.
std::string_view page_watch_script();

// The two sizes of a viewport report; nothing for anything else.
std::optional<std::pair<double, double>> parse_viewport_report(std::string_view payload);

}  // namespace qv::browser

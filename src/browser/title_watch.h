// Following a page's title for the whole life of its document: a title set
// long after the load (once the page's data is in) must still reach the
// session and its window. Chromium tells no one when a title changes, so
// every top-level document gets an observer, in a world of its own that the
// page cannot reach, reporting each new title through a binding only that
// world sees.
#pragma once

#include <string_view>

namespace qv::browser {

inline constexpr std::string_view kTitleWatchWorld = "quorvalent-title-watch";
inline constexpr std::string_view kTitleBinding = "__quorvalentTitleChanged";

// Reports the document's title at its start and at every change, at most
// 4096 characters of it (the session keeps far fewer).
std::string_view title_watch_script();

}  // namespace qv::browser

// Reactions to window events: application windows are brought to the front
// when asked to close and release what they owned once destroyed; windows of
// the embedded browser ("browser-" labels) belong to the browser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/waits.h"
#include "shell/app.h"

namespace qv {

// How long after a close request the window is brought to the front again.
inline constexpr NamedWait kRefocusDelay{"window.refocus_delay", std::chrono::milliseconds(80)};

inline constexpr std::string_view kBrowserWindowPrefix = "browser-";

bool is_browser_window(std::string_view label);

// Called on the main thread for every event of every window.
void handle_window_event(App& app, const std::string& label, const WindowEvent& event);

// Shows, restores and focuses a window (main thread).
void bring_window_to_front(App& app, std::string_view label);

// Brings the window to the front again a little later (80 ms), on the main thread.
void refocus_window_later(App& app, std::string label);

// Releases, in order, the forwards and tunnels, SSH sessions, database pools
// and agent state a closed window owned. Runs detached; failures are dropped.
void cleanup_closed_window(App& app, std::string label);

}  // namespace qv

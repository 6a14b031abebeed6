// Turning the DevTools events of a session's page into changes of its
// capture, and the announcement that follows each handled event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/capture.h"
#include "json/json_fwd.h"

namespace qv::browser {

// The eleven events a session subscribes to, in subscription order.
inline constexpr std::string_view kCapturedEvents[] = {
    "Runtime.consoleAPICalled",  "Runtime.exceptionThrown",     "Log.entryAdded",
    "Network.requestWillBeSent", "Network.responseReceived",    "Network.loadingFinished",
    "Network.loadingFailed",     "Page.frameNavigated",         "Page.loadEventFired",
    "Page.domContentEventFired", "Overlay.inspectNodeRequested"};

bool is_captured_event(std::string_view method);

// "warning", "info", "error", "debug" or "log".
std::string map_console_level(const Json* level);

// The text a console argument (a DevTools RemoteObject) shows.
std::string render_cdp_remote_object(const Json& value);

// Applies one event to the capture, enforces the limits and gives the
// announcement; nothing for an event name that is not captured. `now` is the
// one wall-clock reading for everything the event makes.
std::optional<BrowserNavigationEvent> ingest_cdp_event(const BrowserSession& session, CaptureStore& capture,
                                                       std::string_view method, const Json& params, std::int64_t now);

}  // namespace qv::browser

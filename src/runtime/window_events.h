// How code below the shell tells one application window of an event without
// knowing the shell: the application hands its areas a sink. A delivery that
// fails is dropped by the sink itself, since no sender reacts to it.
#pragma once

#include <functional>
#include <string_view>

#include "json/json_fwd.h"

namespace qv {

using WindowEventSink =
    std::function<void(std::string_view window_label, std::string_view event, const Json& payload)>;
// The same for an event every window hears, its payload as a value or as
// compact JSON text already written.
using BroadcastSink = std::function<void(std::string_view event, const Json& payload)>;
using EncodedBroadcastSink = std::function<void(std::string_view event, std::string_view payload_json)>;

}  // namespace qv

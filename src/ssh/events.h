// How the SSH area reaches the UI: events addressed to one window. The shell's
// application handle provides it; a delivery that fails is dropped by the
// sink itself, since no sender in this area reacts to it.
#pragma once

#include <functional>
#include <string_view>

#include "json/json_fwd.h"

namespace qv {

using SshEventSink = std::function<void(std::string_view window_label, std::string_view event, const Json& payload)>;

}  // namespace qv

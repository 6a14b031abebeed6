// How the SSH area reaches the UI: events addressed to one window.
#pragma once

#include "runtime/window_events.h"

namespace qv {

using SshEventSink = WindowEventSink;

}  // namespace qv

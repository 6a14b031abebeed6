// Every navigation of every window passes here first: the application's own
// pages and a few internal forms go through, everything else is cancelled.
// An ordinary web address is not lost: the UI is told about it with
// "browser://open-request" and decides where to open it.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.h"

namespace qv {

enum class NavigationVerdict { Allow, Deny, Forward };

// The rule alone: Forward means "cancel and hand the address to the UI".
NavigationVerdict judge_navigation(std::string_view url);

// The shell's navigation hook: true lets the navigation of the window
// labelled `label` proceed. Never waits.
bool guard_navigation(App& app, const std::string& label, const std::string& url);

// Runs on a thread of its own: schedules, on the main thread, the event
// "browser://open-request" with the address to every window, provided the
// navigating window still exists.
void forward_external_navigation(App& app, std::string label, std::string url);

}  // namespace qv

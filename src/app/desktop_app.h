// The application on the real host: single-instance hand-over, the browser,
// the main window, the set-up hook and the event loop.
#pragma once

#include <string>
#include <vector>

namespace qv {

// Runs the application until its last window has gone or a signal ends the
// loop; returns the process's exit status.
int run_desktop_application(const std::vector<std::string>& args);

}  // namespace qv

// The application on the real host: single-instance hand-over, the browser,
// the main window, the set-up hook and the event loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

struct DesktopRunOptions {
  // A script added to every application page after the bridge. Only the
  // test and benchmark builds of the program set it: whatever it holds runs
  // with the page's full access to the commands.
  std::optional<std::string> page_hook_script;
};

// Runs the application until its last window has gone or a signal ends the
// loop; returns the process's exit status.
int run_desktop_application(const std::vector<std::string>& args, const DesktopRunOptions& options = {});

// The whole process entry: allocator, logging, signals, then the application.
int desktop_main(int argc, char** argv, const DesktopRunOptions& options);

}  // namespace qv

// Debian's Chromium as a child process driven over --remote-debugging-pipe:
// the browser reads commands from its fd 3 and writes to its fd 4, so no
// port is ever opened. Used by the window host and by the embedded browser.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devtools/connection.h"
#include "runtime/process.h"

namespace qv::devtools {

struct LaunchOptions {
  // The profile folder; it must not be used by another running browser.
  std::filesystem::path user_data_dir;
  // Without a display the browser runs without any window on screen.
  bool headless = false;
  // Running as root: the sandbox cannot start, so it is switched off, and the
  // GPU process with it.
  bool as_root = false;
  // Opens the first window in app mode on this address: no tab strip, no
  // address bar, no browser menu, the page's title as the window's. Without
  // it the browser starts without a window.
  std::optional<std::string> app_url;
  // The class every window carries (WM_CLASS under X11), so the desktop
  // groups the windows under the application that names it.
  std::optional<std::string> window_class;
  std::vector<std::string> extra_args;
  // The browser program; found by find_chromium() when absent.
  std::optional<std::string> program;
};

// The Chromium program of this machine: Debian's binary, else "chromium" on
// PATH; none when neither exists.
std::optional<std::string> find_chromium();

// The command-line switches for `options` (the program not included).
std::vector<std::string> chromium_arguments(const LaunchOptions& options);

// Whether this session has a display a window can appear on.
bool display_available();

// The browser's temporary folder: "tmp" in its profile, else, for a profile
// so deep in the tree that the socket Chromium keeps there would not fit in
// a socket address, a folder named after the profile in `runtime_folder`
// (the application's folder in the user's runtime folder, where sockets
// belong). It is emptied before the browser starts and removed after its
// end. Chromium keeps its singleton socket in a folder it makes there
// (org.chromium.Chromium.XXXXXX) and leaves that behind whenever it is killed
// rather than closed, so nothing of it goes to the user's temporary folder.
// None when neither fits: the browser then uses the temporary folder it
// inherits.
std::optional<std::filesystem::path> browser_temp_dir(const std::filesystem::path& user_data_dir,
                                                      const std::optional<std::filesystem::path>& runtime_folder);

class BrowserProcess {
 public:
  // Starts the browser; throws std::runtime_error with a Portuguese text when
  // it cannot be found or started. The handlers go to the connection.
  static std::unique_ptr<BrowserProcess> launch(const LaunchOptions& options, EventHandler on_event,
                                                std::function<void()> on_closed,
                                                InlineEventHandler on_inline_event = {});
  // Ends the browser and its whole process group, then removes its
  // temporary folder.
  ~BrowserProcess();

  Connection& connection() { return *connection_; }
  pid_t pid() const { return process_.pid(); }

  // Asks the browser to close (so its profile is written out) and waits a
  // little for it to exit.
  void close();

  static constexpr NamedWait kCloseGrace{"devtools.browser_close_grace", std::chrono::seconds(3)};

 private:
  BrowserProcess(Process process, std::unique_ptr<Connection> connection,
                 std::optional<std::filesystem::path> temp_dir);
  Process process_;
  std::unique_ptr<Connection> connection_;
  std::optional<std::filesystem::path> temp_dir_;
};

}  // namespace qv::devtools

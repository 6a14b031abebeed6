// The real desktop shell: Debian's Chromium driven over the DevTools protocol
// on a pipe. Every application window is a page target in a window of its
// own showing the application's page, served from the embedded table through
// request interception with its security policy; pages call the back end
// through a binding and receive events through evaluated script. Without a
// display the browser runs headless.
#pragma once

#include <filesystem>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "context/application_context.h"
#include "context/asset_serving.h"
#include "devtools/chromium.h"
#include "json/parse.h"
#include "platform/paths.h"
#include "platform/shell_host.h"
#include "tray/backend.h"

namespace qv {

// The origin the application's pages are served under.
inline constexpr std::string_view kAppOrigin = "http://quorvalent.localhost";
inline constexpr std::string_view kAppHost = kAppPseudoHost;
inline constexpr std::string_view kAssetHost = "asset.localhost";
// The class every application window carries (WM_CLASS, the app id under
// Wayland); the desktop entry names it as the windows' StartupWMClass.
inline constexpr std::string_view kWindowClass = platform::kAppIdentifier;

struct ChromiumHostOptions {
  std::filesystem::path profile_dir;
  // The application's cache folder ("$APPCACHE" of the asset protocol).
  std::filesystem::path cache_dir;
  bool headless = false;
  bool as_root = false;
  std::optional<std::string> program;
  // A certificate authority trusted beside the system's for the updater's
  // transfers; empty for none.
  std::filesystem::path update_ca_file;
  // A script added to every application page after the bridge, for tests
  // that drive the pages; what it hands to the command "__test_report__" is
  // written to the log.
  std::optional<std::string> page_hook_script;
};

class BuiltinCommands;

class ChromiumHost : public ShellHost {
 public:
  using Resolve = std::function<void(bool ok, Json value)>;
  // Returns false for a name the application does not know. `duplicates`:
  // the keys the page's payload repeated inside `args`, paths from `args`.
  using InvokeHandler =
      std::function<bool(const std::string& command, Json args, std::vector<json::DuplicateKey> duplicates,
                         const std::string& window_label, Resolve resolve)>;
  // True lets the navigation of the window proceed.
  using NavigationHandler = std::function<bool(const std::string& window_label, const std::string& url)>;

  ChromiumHost(std::shared_ptr<const context::ApplicationContext> context, ChromiumHostOptions options);
  ~ChromiumHost() override;

  // Starts the browser. Throws std::runtime_error with a Portuguese text.
  void start();
  // Closes every window and the browser.
  void shutdown();

  // Each set before start(); the handlers run on the main thread.
  void set_invoke_handler(InvokeHandler handler);
  void set_navigation_handler(NavigationHandler handler);
  // Runs once when the last window has gone or the browser has ended.
  void set_finished_handler(std::function<void()> handler);
  // What "plugin:process|restart" does.
  void set_restart_handler(std::function<void()> handler);

  bool headless() const { return options_.headless; }
  const context::ApplicationContext& context() const { return *context_; }
  devtools::Connection& devtools();
  // The DevTools session of a window's page, for tools that drive it.
  std::optional<std::string> window_session(std::string_view label) const;
  std::optional<std::string> window_title(std::string_view label) const;
  bool window_hidden(std::string_view label) const;
  // The inner size last reported by the window's page, in logical pixels.
  std::optional<std::pair<double, double>> window_inner_size(std::string_view label) const;
  std::string shell_version() const { return shell_version_; }
  TrayBackend* tray_backend() { return tray_.get(); }

  void set_window_event_handler(WindowEventHandler handler) override;
  bool emit_to(std::string_view window_label, std::string_view event, const Json& payload) override;
  bool emit_all(std::string_view event, const Json& payload) override;
  bool emit_all_encoded(std::string_view event, std::string_view payload_json) override;
  bool window_exists(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  std::optional<double> scale_factor(std::string_view label) const override;
  bool disable_browser_accelerator_keys(std::string_view label) override;
  std::optional<std::string> write_clipboard_text(std::string_view text) override;
  // Reads the clipboard's text through the window's page into `text`; the
  // failure's text otherwise.
  std::optional<std::string> read_clipboard_text(std::string_view label, std::string& text);
  std::optional<std::string> create_window(const WindowSpec& spec) override;
  std::optional<std::pair<int, int>> window_outer_position(std::string_view label) override;
  bool set_window_position(std::string_view label, int x, int y) override;
  bool request_close_window(std::string_view label) override;
  std::optional<std::string> create_tray(const TraySpec& spec, TrayMenuHandler on_menu,
                                         TrayIconHandler on_icon) override;
  bool tray_exists(std::string_view id) const override;
  bool set_tray_visible(std::string_view id, bool visible) override;

  // The window's frame as the browser has it: left, top, width, height and
  // state ("normal", "minimized", "maximized", "fullscreen").
  struct Bounds {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::string state;
  };
  std::optional<Bounds> window_bounds(std::string_view label);
  bool set_window_state(std::string_view label, std::string_view state);
  // Evaluates `expression` in a world of the host's own in the window's page
  // (the page's own globals cannot stand in for the browser's), awaiting a
  // promise; the value, or an error with the failure's text.
  devtools::CallOutcome evaluate_in_window(std::string_view label, std::string_view expression);
  // The title the window shows: its page's.
  std::optional<std::string> window_page_title(std::string_view label);
  // Closes the window without a close request.
  bool destroy_window(std::string_view label);

 private:
  // Whether the host still lives, for work its threads and the commands'
  // answers hand on: a browser's end, a page's call or an answer may come
  // after the host has gone. The host ends on the main thread.
  // Work that may touch the host holds `mutex` shared while it runs.
  struct Lifeline {
    std::shared_mutex mutex;
    bool ended = false;
  };

  // Runs `fn` on the main loop unless the host has ended by then. Since the
  // host ends on that loop's thread, the look and the end never overlap.
  void on_main(std::function<void()> fn);

  struct Window {
    WindowSpec spec;
    std::string target_id;
    std::string session_id;
    std::optional<int> window_id;
    bool hidden = false;
    bool positioned = false;
    bool centred = false;
    bool accelerators_blocked = false;
    double scale = 1.0;
    std::optional<std::pair<double, double>> inner;
    // Execution contexts of the application's page in the window's top frame.
    std::set<int> app_contexts;
    std::map<int, std::string> other_contexts;
    // The host's own world in the current document, once made.
    std::optional<int> host_world;
    // Whether the entries before the application's first page are gone.
    bool history_reset = false;
  };

  // A new target is created on a blank page whose fragment names its window,
  // so the target is known the moment it is attached.
  static constexpr std::string_view kWindowMarker = "about:blank#quorvalent-window=";
  // The browser starts with one app window on this address; the first window
  // the application opens takes it over. The browser refuses port 1 without
  // opening a connection, so nothing on this machine answers for the pseudo
  // host before interception is on; the host name still gives the windows
  // their instance name. A switch that redirects host names instead would
  // put a warning bar above the page of every window.
  static constexpr std::string_view kStartupUrl = "http://quorvalent.localhost:1/#quorvalent-startup";

  // Lifecycle and event routing (chromium_host.cpp). Events come on the
  // DevTools event thread, which also hands paused requests on to be served:
  // nothing there waits for an answer of the browser.
  void on_event(const devtools::Event& event);
  void on_closed();
  void on_attached(const Json& params);
  void on_target_gone(const std::string& target_id);
  void setup_session(const std::string& label, const std::string& session_id);
  std::optional<std::string> session_of(std::string_view label) const;
  void finish();

  // The page bridge (page_bridge.cpp).
  void on_binding_called(const std::string& session_id, const Json& params);
  void on_host_message(const std::string& label, const Json& message);
  void answer_call(const std::string& session_id, int context_id, std::uint64_t id, bool ok, const Json& value);

  // Request interception (request_interception.cpp).
  void on_request_paused(const Json& params);

  // Events to pages (page_events.cpp).
  void evaluate_in(const std::string& session_id, std::string expression);

  // Windows (windows.cpp).
  // Which handle a command about a window names: its page target as
  // "targetId" or its browser window as "windowId".
  enum class Via { target, window };
  // Runs `method` for the window; a window gone or without that handle yet
  // fails with an empty error text.
  devtools::CallOutcome call_for_window(std::string_view label, Via via, std::string_view method,
                                        Json params = Json::object());
  std::optional<int> window_id_of(std::string_view label);
  // Later windows are opened by an application page, so that they are app
  // windows as the first one is.
  std::optional<std::string> open_app_window(const WindowSpec& spec);
  // Gives an adopted window the size its spec asks for.
  void apply_window_size(std::string_view label);

  std::shared_ptr<const context::ApplicationContext> context_;
  ChromiumHostOptions options_;
  context::AssetScope asset_scope_;
  std::unique_ptr<devtools::BrowserProcess> browser_;
  std::unique_ptr<BuiltinCommands> builtins_;
  std::unique_ptr<TrayBackend> tray_;
  std::string shell_version_;

  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  NavigationHandler navigation_handler_;
  std::function<void()> finished_handler_;
  std::function<void()> restart_handler_;

  const std::shared_ptr<Lifeline> lifeline_ = std::make_shared<Lifeline>();
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, std::string> label_by_target_;
  std::map<std::string, std::string> label_by_session_;
  // Page targets the application did not open (a page's window.open), with
  // the label of the window that opened them.
  std::map<std::string, std::string> foreign_targets_;
  bool finished_ = false;
  bool shutting_down_ = false;
  // The browser's start-up app window: its target and session once attached,
  // and the window that takes it over.
  bool startup_attached_ = false;
  std::string startup_target_;
  std::string startup_session_;
  std::optional<std::string> startup_label_;
  // Windows asked of an opener's page and not yet attached, by the opener's
  // target, oldest first: a new target shows no address when attached.
  std::map<std::string, std::deque<std::string>> pending_opens_;

  friend class BuiltinCommands;
  friend class UpdaterCommands;
  friend class MenuTrayCommands;
};

}  // namespace qv

// The table of live browser sessions and the small operations on one
// session. Everything here belongs to the main thread: the table is never
// locked and never reached from another thread; work elsewhere posts a job
// there and waits for its reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser/capture.h"
#include "json/json_fwd.h"

namespace qv::browser {

inline constexpr std::string_view kBrowserWindowPrefix = "browser-";
inline constexpr std::string_view kBrowserWebviewPrefix = "browser-webview-";
inline constexpr std::string_view kSessionNotFoundName = "sessão do navegador";
inline constexpr std::string_view kWebviewNotReadyDetail = "WebView do navegador ainda não está pronta";
inline constexpr std::string_view kOnlyWebAddresses = "Somente endereços HTTP ou HTTPS podem ser abertos no navegador.";

// What a session's webview is to the table: the page it shows, reached over
// the DevTools protocol from any thread. Calls that reach the page are made
// only after the table has been left.
class Webview {
 public:
  virtual ~Webview() = default;
  // These three return at once (the main thread may call them): starts
  // loading `url` exactly as given (throws when the page can no longer be
  // reached); sizes the page's window; closes the page and its window.
  virtual void navigate(const std::string& url) = 0;
  virtual void set_bounds(double width, double height) = 0;
  virtual void destroy() = 0;
  // These wait for the browser's answer, so never on the main thread; they
  // throw what the browser answered. Moving through the history does nothing
  // when there is no such entry.
  virtual void go_back() = 0;
  virtual void go_forward() = 0;
  virtual void reload() = 0;
  virtual void open_devtools() = 0;
};

struct BrowserSessionOptions {
  std::optional<std::string> workspace_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> tunnel_id;
};

struct BrowserSessionEntry {
  BrowserSession record;
  CaptureStore capture;
  std::shared_ptr<Webview> webview;
  // The page's DevTools session and target once the webview is attached.
  std::string cdp_session_id;
  std::string target_id;
  // The address the top frame last committed; the finished load reports it.
  std::string committed_url;
  // A top-level load started and has not finished yet.
  bool load_pending = false;
  // The window was given the page area of a new window, once.
  bool page_area_sized = false;
  // The title the session's window would carry.
  std::string window_title;
  // Which start of the browser shows the page.
  std::uint64_t browser_generation = 0;
};

// The window title of a browser session.
std::string compose_browser_window_title(std::string_view page_title, std::string_view address, bool loading);

class BrowserSessionTable {
 public:
  // Registers a new session for `owner` on `requested` (an http or https
  // address): its record with the opening values.
  BrowserSession register_session(const std::string& owner, const std::string& requested,
                                  const BrowserSessionOptions& options);

  // The owner-checked lookup: another window's session and an unknown one
  // fail alike, with the not-found error.
  const BrowserSessionEntry& find_owned_session(std::string_view id, std::string_view window) const;
  BrowserSessionEntry& find_owned_session_mut(std::string_view id, std::string_view window);
  BrowserSessionEntry* find(std::string_view id);
  BrowserSessionEntry* find_by_cdp_session(std::string_view cdp_session_id);
  BrowserSessionEntry* find_by_target(std::string_view target_id);

  std::shared_ptr<Webview> session_webview(std::string_view id, std::string_view window) const;

  // Fails with not found when the entry went meanwhile.
  void attach_webview(std::string_view id, std::shared_ptr<Webview> webview, std::string cdp_session_id,
                      std::string target_id);

  std::vector<BrowserSession> list_browser_sessions(std::string_view window) const;
  // Refuses anything but an http or https address before the lookup.
  void navigate_browser_session(std::string_view id, std::string_view window, const std::string& url);
  // No owner and no address check: its callers made their own.
  void navigate_browser_session_by_id(std::string_view id, const std::string& url);
  void clear_browser_diagnostics(std::string_view id, std::string_view window);
  BrowserDiagnosticsCapture build_browser_diagnostics(std::string_view id, std::string_view window) const;
  void set_browser_preserve_log(std::string_view id, std::string_view window, bool preserve);
  std::optional<std::uint64_t> read_selected_node(std::string_view id, std::string_view window) const;

  // Page callbacks: no owner check; nothing for a session that is gone.
  std::optional<std::string> apply_page_title(std::string_view id, std::string_view title);
  std::optional<std::string> apply_page_load(std::string_view id, std::string_view address, bool finished);

  void resize_browser_webview(std::string_view window_label, double width, double height);

  // Removes the session of a browser window and tears its webview down once
  // it is out of the table. Nothing for a label no session has.
  void close_browser_sessions(std::string_view window_label);
  // Every session `owner` opened.
  void close_owned_sessions(std::string_view owner);
  // Every session `which` picks, as when the browser that showed them has gone.
  void close_if(const std::function<bool(const BrowserSessionEntry&)>& which);

  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, BrowserSessionEntry> entries_;
};

}  // namespace qv::browser

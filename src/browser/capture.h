// The records of a browser session and of what its page did (load state,
// console output, network requests), and the bounded store that holds the
// latter: two rings and a text budget. Headers and bodies are never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace qv::browser {

inline constexpr std::size_t kConsoleCapacity = 500;
inline constexpr std::size_t kNetworkCapacity = 1000;
inline constexpr std::size_t kCaptureTextBudget = 1024 * 1024;
inline constexpr std::size_t kStackTextLimit = 16384;

struct BrowserSession {
  std::string id;
  std::string window_id;
  std::string webview_label;
  std::string owner_window_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> profile_id;
  std::optional<std::string> tunnel_id;
  std::int64_t created_at = 0;
  std::string current_navigation_id;
  std::string url;
  std::string title;
  bool loading = true;
  bool closed = false;
};

struct BrowserPageState {
  std::string ready_state = "loading";
  std::uint32_t viewport_width = 1280;
  std::uint32_t viewport_height = 800;
  double device_scale_factor = 1.0;
  std::optional<std::int64_t> last_dom_content_loaded_at;
  std::optional<std::int64_t> last_load_at;
};

struct BrowserConsoleEntry {
  std::string id;
  std::string window_id;
  std::string browser_session_id;
  std::string webview_label;
  std::string navigation_id;
  std::int64_t timestamp = 0;
  std::string level;
  std::string text;
  std::optional<std::string> source;
  std::optional<std::string> url;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  std::optional<std::string> stack;
};

struct BrowserNetworkEntry {
  std::string request_id;
  std::string window_id;
  std::string browser_session_id;
  std::string webview_label;
  std::string navigation_id;
  std::int64_t timestamp = 0;
  std::string method;
  std::string sanitized_url;
  std::optional<std::string> resource_type;
  std::optional<std::uint16_t> status;
  std::optional<std::string> status_text;
  std::optional<std::string> mime_type;
  std::optional<double> duration_ms;
  std::optional<std::uint64_t> encoded_data_length;
  bool failed = false;
  std::optional<std::string> error_text;
  std::optional<bool> from_cache;
  // The browser's monotonic seconds when the request was sent; only the
  // duration is computed from it, and it is never written out.
  std::optional<double> started_at;
};

// The payload of "browser://diagnostics-changed".
struct BrowserNavigationEvent {
  std::string window_id;
  std::string browser_session_id;
  std::string webview_label;
  std::string navigation_id;
  std::string kind;
  std::optional<std::string> request_id;
  std::int64_t timestamp = 0;
};

struct BrowserDiagnosticsCapture {
  BrowserSession session;
  std::int64_t captured_at = 0;
  BrowserPageState page;
  std::vector<BrowserConsoleEntry> console;
  std::vector<BrowserNetworkEntry> network;
  std::vector<std::string> redactions;
  bool truncated = false;
  bool preserve_log = false;
};

// What the snapshot says was left out, the same for every session.
const std::vector<std::string>& capture_redactions();

// One session's capture. Lives on the main thread inside the session table.
struct CaptureStore {
  BrowserPageState page;
  std::optional<std::uint64_t> selected_node;
  std::deque<BrowserConsoleEntry> console;
  std::deque<BrowserNetworkEntry> network;
  bool truncated = false;
  bool preserve_log = false;

  // Empties both rings; clearing is the one thing that resets `truncated`.
  void clear();
  // The newest network entry with this request id.
  BrowserNetworkEntry* find_request(std::string_view request_id);
  // Drops the oldest entries over the ring capacities, then console entries
  // (before any network entry) while the counted texts exceed the budget.
  void enforce_limits();
  // The bytes the budget counts.
  std::size_t counted_text_bytes() const;
};

Json to_json(const BrowserSession& session);
Json to_json(const BrowserPageState& page);
Json to_json(const BrowserNavigationEvent& event);
Json to_json(const BrowserDiagnosticsCapture& capture);
Json to_json(const std::vector<BrowserSession>& sessions);

// Milliseconds since the Unix epoch on the wall clock.
std::int64_t wall_clock_millis();

}  // namespace qv::browser

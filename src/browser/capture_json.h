// The JSON forms of the browser records: every key written in its declared
// order, absent values as null.
#pragma once

#include "browser/capture.h"
#include "json/decode.h"

template <>
struct qv::json::Codec<qv::browser::BrowserSession> : qv::json::Record<qv::browser::BrowserSession> {
  using T = qv::browser::BrowserSession;
  static constexpr std::string_view name = "BrowserSession";
  static constexpr auto fields = std::tuple{
      Field{"id", &T::id},
      Field{"windowId", &T::window_id},
      Field{"webviewLabel", &T::webview_label},
      Field{"ownerWindowId", &T::owner_window_id},
      Field{"workspaceId", &T::workspace_id},
      Field{"profileId", &T::profile_id},
      Field{"tunnelId", &T::tunnel_id},
      Field{"createdAt", &T::created_at},
      Field{"currentNavigationId", &T::current_navigation_id},
      Field{"url", &T::url},
      Field{"title", &T::title},
      Field{"loading", &T::loading},
      Field{"closed", &T::closed},
  };
};

template <>
struct qv::json::Codec<qv::browser::BrowserPageState> : qv::json::Record<qv::browser::BrowserPageState> {
  using T = qv::browser::BrowserPageState;
  static constexpr std::string_view name = "BrowserPageState";
  static constexpr auto fields = std::tuple{
      Field{"readyState", &T::ready_state},
      Field{"viewportWidth", &T::viewport_width},
      Field{"viewportHeight", &T::viewport_height},
      Field{"deviceScaleFactor", &T::device_scale_factor},
      Field{"lastDomContentLoadedAt", &T::last_dom_content_loaded_at},
      Field{"lastLoadAt", &T::last_load_at},
  };
};

template <>
struct qv::json::Codec<qv::browser::BrowserConsoleEntry> : qv::json::Record<qv::browser::BrowserConsoleEntry> {
  using T = qv::browser::BrowserConsoleEntry;
  static constexpr std::string_view name = "BrowserConsoleEntry";
  static constexpr auto fields = std::tuple{
      Field{"id", &T::id},
      Field{"windowId", &T::window_id},
      Field{"browserSessionId", &T::browser_session_id},
      Field{"webviewLabel", &T::webview_label},
      Field{"navigationId", &T::navigation_id},
      Field{"timestamp", &T::timestamp},
      Field{"level", &T::level},
      Field{"text", &T::text},
      Field{"source", &T::source},
      Field{"url", &T::url},
      Field{"line", &T::line},
      Field{"column", &T::column},
      Field{"stack", &T::stack},
  };
};

template <>
struct qv::json::Codec<qv::browser::BrowserNetworkEntry> : qv::json::Record<qv::browser::BrowserNetworkEntry> {
  using T = qv::browser::BrowserNetworkEntry;
  static constexpr std::string_view name = "BrowserNetworkEntry";
  static constexpr auto fields = std::tuple{
      Field{"requestId", &T::request_id},
      Field{"windowId", &T::window_id},
      Field{"browserSessionId", &T::browser_session_id},
      Field{"webviewLabel", &T::webview_label},
      Field{"navigationId", &T::navigation_id},
      Field{"timestamp", &T::timestamp},
      Field{"method", &T::method},
      Field{"sanitizedUrl", &T::sanitized_url},
      Field{"resourceType", &T::resource_type},
      Field{"status", &T::status},
      Field{"statusText", &T::status_text},
      Field{"mimeType", &T::mime_type},
      Field{"durationMs", &T::duration_ms},
      Field{"encodedDataLength", &T::encoded_data_length},
      Field{"failed", &T::failed},
      Field{"errorText", &T::error_text},
      Field{"fromCache", &T::from_cache},
  };
};

template <>
struct qv::json::Codec<qv::browser::BrowserNavigationEvent> : qv::json::Record<qv::browser::BrowserNavigationEvent> {
  using T = qv::browser::BrowserNavigationEvent;
  static constexpr std::string_view name = "BrowserNavigationEvent";
  static constexpr auto fields = std::tuple{
      Field{"windowId", &T::window_id},
      Field{"browserSessionId", &T::browser_session_id},
      Field{"webviewLabel", &T::webview_label},
      Field{"navigationId", &T::navigation_id},
      Field{"kind", &T::kind},
      Field{"requestId", &T::request_id},
      Field{"timestamp", &T::timestamp},
  };
};

template <>
struct qv::json::Codec<qv::browser::BrowserDiagnosticsCapture>
    : qv::json::Record<qv::browser::BrowserDiagnosticsCapture> {
  using T = qv::browser::BrowserDiagnosticsCapture;
  static constexpr std::string_view name = "BrowserDiagnosticsCapture";
  static constexpr auto fields = std::tuple{
      Field{"session", &T::session},     Field{"capturedAt", &T::captured_at},   Field{"page", &T::page},
      Field{"console", &T::console},     Field{"network", &T::network},          Field{"redactions", &T::redactions},
      Field{"truncated", &T::truncated}, Field{"preserveLog", &T::preserve_log},
  };
};

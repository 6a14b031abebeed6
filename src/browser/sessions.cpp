#include "browser/sessions.h"

#include <cmath>
#include <limits>

#include "browser/address_text.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "text/uuid.h"
#include "url/url.h"

namespace qv::browser {
namespace {

AppError session_not_found() { return not_found_error(kSessionNotFoundName); }

std::uint32_t viewport_size(double logical) {
  const double rounded = std::round(logical);
  if (!(rounded > 0)) return 0;
  if (rounded >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

void teardown(BrowserSessionEntry entry) {
  if (!entry.webview) return;
  try {
    entry.webview->destroy();
  } catch (...) {
    // The page may be gone with its browser already.
  }
}

}  // namespace

std::string compose_browser_window_title(std::string_view page_title, std::string_view address, bool loading) {
  const std::string title = clean_page_title(page_title);
  const std::string url = redact_url_query(address);
  std::string base;
  if (!title.empty() && !url.empty()) {
    base = title + " \xE2\x80\x94 " + url + " - Navegador Quorvalent";
  } else if (!title.empty() || !url.empty()) {
    base = (title.empty() ? url : title) + " - Navegador Quorvalent";
  } else {
    base = "Navegador seguro - Quorvalent";
  }
  return loading ? "Carregando... " + base : base;
}

BrowserSession BrowserSessionTable::register_session(const std::string& owner, const std::string& requested,
                                                     const BrowserSessionOptions& options) {
  BrowserSession record;
  record.id = text::new_uuid_v4();
  record.window_id = std::string(kBrowserWindowPrefix) + record.id;
  record.webview_label = std::string(kBrowserWebviewPrefix) + record.id;
  record.owner_window_id = owner;
  record.workspace_id = options.workspace_id;
  record.profile_id = options.profile_id;
  record.tunnel_id = options.tunnel_id;
  record.created_at = wall_clock_millis();
  record.current_navigation_id = text::new_uuid_v4();
  record.url = redact_url_query(requested);
  const url::UrlResult parsed = url::parse_url(requested);
  record.title = clean_page_title(parsed ? parsed->hostname() : std::string_view());
  record.loading = true;
  record.closed = false;
  BrowserSessionEntry entry;
  entry.record = record;
  entry.window_title = compose_browser_window_title(record.title, requested, true);
  entries_.emplace(record.id, std::move(entry));
  return record;
}

const BrowserSessionEntry& BrowserSessionTable::find_owned_session(std::string_view id, std::string_view window) const {
  const auto it = entries_.find(std::string(id));
  if (it == entries_.end() || it->second.record.owner_window_id != window || it->second.record.closed) {
    throw session_not_found();
  }
  return it->second;
}

BrowserSessionEntry& BrowserSessionTable::find_owned_session_mut(std::string_view id, std::string_view window) {
  return const_cast<BrowserSessionEntry&>(std::as_const(*this).find_owned_session(id, window));
}

BrowserSessionEntry* BrowserSessionTable::find(std::string_view id) {
  const auto it = entries_.find(std::string(id));
  return it == entries_.end() ? nullptr : &it->second;
}

BrowserSessionEntry* BrowserSessionTable::find_by_cdp_session(std::string_view cdp_session_id) {
  if (cdp_session_id.empty()) return nullptr;
  for (auto& [id, entry] : entries_) {
    if (entry.cdp_session_id == cdp_session_id) return &entry;
  }
  return nullptr;
}

BrowserSessionEntry* BrowserSessionTable::find_by_target(std::string_view target_id) {
  if (target_id.empty()) return nullptr;
  for (auto& [id, entry] : entries_) {
    if (entry.target_id == target_id) return &entry;
  }
  return nullptr;
}

std::shared_ptr<Webview> BrowserSessionTable::session_webview(std::string_view id, std::string_view window) const {
  const BrowserSessionEntry& entry = find_owned_session(id, window);
  if (!entry.webview) throw internal_error(kWebviewNotReadyDetail);
  return entry.webview;
}

void BrowserSessionTable::attach_webview(std::string_view id, std::shared_ptr<Webview> webview,
                                         std::string cdp_session_id, std::string target_id) {
  BrowserSessionEntry* entry = find(id);
  if (!entry) throw session_not_found();
  entry->webview = std::move(webview);
  entry->cdp_session_id = std::move(cdp_session_id);
  entry->target_id = std::move(target_id);
}

std::vector<BrowserSession> BrowserSessionTable::list_browser_sessions(std::string_view window) const {
  std::vector<BrowserSession> records;
  for (const auto& [id, entry] : entries_) {
    if (entry.record.owner_window_id == window) records.push_back(entry.record);
  }
  return records;
}

void BrowserSessionTable::navigate_browser_session(std::string_view id, std::string_view window,
                                                   const std::string& url) {
  if (!is_allowed_browser_url(url) || url == "about:blank") throw validation_error(kOnlyWebAddresses);
  const std::shared_ptr<Webview> webview = session_webview(id, window);
  webview->navigate(url);
}

void BrowserSessionTable::navigate_browser_session_by_id(std::string_view id, const std::string& url) {
  BrowserSessionEntry* entry = find(id);
  if (!entry) throw session_not_found();
  if (!entry->webview) throw internal_error(kWebviewNotReadyDetail);
  const std::shared_ptr<Webview> webview = entry->webview;
  webview->navigate(url);
}

void BrowserSessionTable::clear_browser_diagnostics(std::string_view id, std::string_view window) {
  find_owned_session_mut(id, window).capture.clear();
}

BrowserDiagnosticsCapture BrowserSessionTable::build_browser_diagnostics(std::string_view id,
                                                                         std::string_view window) const {
  const BrowserSessionEntry& entry = find_owned_session(id, window);
  BrowserDiagnosticsCapture capture;
  capture.session = entry.record;
  capture.captured_at = wall_clock_millis();
  capture.page = entry.capture.page;
  capture.console.assign(entry.capture.console.begin(), entry.capture.console.end());
  capture.network.assign(entry.capture.network.begin(), entry.capture.network.end());
  capture.redactions = capture_redactions();
  capture.truncated = entry.capture.truncated;
  capture.preserve_log = entry.capture.preserve_log;
  return capture;
}

void BrowserSessionTable::set_browser_preserve_log(std::string_view id, std::string_view window, bool preserve) {
  find_owned_session_mut(id, window).capture.preserve_log = preserve;
}

std::optional<std::uint64_t> BrowserSessionTable::read_selected_node(std::string_view id,
                                                                     std::string_view window) const {
  return find_owned_session(id, window).capture.selected_node;
}

std::optional<std::string> BrowserSessionTable::apply_page_title(std::string_view id, std::string_view title) {
  BrowserSessionEntry* entry = find(id);
  if (!entry) return std::nullopt;
  entry->record.title = clean_page_title(title);
  entry->window_title = compose_browser_window_title(entry->record.title, entry->record.url, entry->record.loading);
  return entry->window_title;
}

std::optional<std::string> BrowserSessionTable::apply_page_load(std::string_view id, std::string_view address,
                                                                bool finished) {
  BrowserSessionEntry* entry = find(id);
  if (!entry) return std::nullopt;
  BrowserSession& record = entry->record;
  CaptureStore& capture = entry->capture;
  record.url = redact_url_query(address);
  record.loading = !finished;
  if (finished) {
    capture.page.ready_state = "complete";
  } else {
    record.current_navigation_id = text::new_uuid_v4();
    capture.page.ready_state = "loading";
    capture.page.last_dom_content_loaded_at.reset();
    capture.page.last_load_at.reset();
    capture.selected_node.reset();
    if (!capture.preserve_log) {
      // Unlike clearing, a navigation leaves `truncated` as it was.
      capture.console.clear();
      capture.network.clear();
    }
  }
  entry->window_title = compose_browser_window_title(record.title, record.url, record.loading);
  return entry->window_title;
}

void BrowserSessionTable::resize_browser_webview(std::string_view window_label, double width, double height) {
  for (auto& [id, entry] : entries_) {
    if (entry.record.window_id != window_label) continue;
    const double w = std::max(width, 1.0);
    const double h = std::max(height, 1.0);
    entry.capture.page.viewport_width = viewport_size(w);
    entry.capture.page.viewport_height = viewport_size(h);
    if (entry.webview) {
      try {
        entry.webview->set_bounds(w, h);
      } catch (...) {
        // A window that cannot take the size keeps its own.
      }
    }
    return;
  }
}

void BrowserSessionTable::close_browser_sessions(std::string_view window_label) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.record.window_id != window_label) continue;
    BrowserSessionEntry entry = std::move(it->second);
    entries_.erase(it);
    teardown(std::move(entry));
    return;
  }
}

void BrowserSessionTable::close_owned_sessions(std::string_view owner) {
  close_if([owner](const BrowserSessionEntry& entry) { return entry.record.owner_window_id == owner; });
}

void BrowserSessionTable::close_if(const std::function<bool(const BrowserSessionEntry&)>& which) {
  std::vector<BrowserSessionEntry> removed;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (which(it->second)) {
      removed.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  for (BrowserSessionEntry& entry : removed) teardown(std::move(entry));
}

}  // namespace qv::browser

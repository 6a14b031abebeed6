#include "browser/ingest.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "browser/address_text.h"
#include "json/json.h"
#include "json/members.h"
#include "json/write.h"
#include "text/uuid.h"

namespace qv::browser {
namespace {

// The object under `key`, or `object` itself when the member is absent.
const Json& member_or_self(const Json& object, std::string_view key) {
  const Json* found = json_member(object, key);
  return found ? *found : object;
}

std::string text_or_empty(const Json& object, std::string_view key) {
  return truncate_json_string(json_member(object, key)).value_or(std::string());
}

// A free text of the page, bounded, with the addresses in it redacted. It
// is bounded first too, so that a huge text costs no more than a stored
// one; a cut inside an address leaves at most part of its name.
std::string page_text(std::string_view text) {
  return cut_text(redact_urls_in_text(cut_text(text, kStoredTextLimit)), kStoredTextLimit);
}

std::optional<std::string> page_text_field(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return page_text(value->get_ref<const std::string&>());
}

bool names_an_address(std::string_view key) {
  if (key.size() < 3) return false;
  const std::string_view tail = key.substr(key.size() - 3);
  return (tail[0] == 'u' || tail[0] == 'U') && (tail[1] == 'r' || tail[1] == 'R') && (tail[2] == 'l' || tail[2] == 'L');
}

// A stack trace as it may be stored: every address member redacted as an
// address, every other text with the addresses inside it redacted, however
// deep (parent traces of asynchronous calls included).
Json redacted_stack(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(redacted_stack(item));
    return out;
  }
  if (value.is_string()) return Json(redact_urls_in_text(value.get_ref<const std::string&>()));
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_string() && names_an_address(it.key())) {
      out[it.key()] = redact_url_query(it->get_ref<const std::string&>());
    } else {
      out[it.key()] = redacted_stack(*it);
    }
  }
  return out;
}

std::optional<std::uint64_t> count_field(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<double> number_field(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> url_field(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return redact_url_query(value->get_ref<const std::string&>());
}

std::optional<std::string> stack_field(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value) return std::nullopt;
  return cut_text(json::write_compact(redacted_stack(*value)), kStackTextLimit);
}

std::optional<std::uint64_t> plus_one(std::optional<std::uint64_t> value) {
  if (!value || *value == std::numeric_limits<std::uint64_t>::max()) return value;
  return *value + 1;
}

BrowserConsoleEntry console_entry(const BrowserSession& session, std::int64_t now) {
  BrowserConsoleEntry entry;
  entry.id = text::new_uuid_v4();
  entry.window_id = session.window_id;
  entry.browser_session_id = session.id;
  entry.webview_label = session.webview_label;
  entry.navigation_id = session.current_navigation_id;
  entry.timestamp = now;
  return entry;
}

void console_api_called(const BrowserSession& session, CaptureStore& capture, const Json& params, std::int64_t now) {
  BrowserConsoleEntry entry = console_entry(session, now);
  entry.level = map_console_level(json_member(params, "type"));
  std::string text;
  if (const Json* args = json_member(params, "args"); args && args->is_array()) {
    bool first = true;
    for (const Json& arg : *args) {
      if (!first) text += ' ';
      first = false;
      text += render_cdp_remote_object(arg);
    }
  }
  entry.text = page_text(text);
  entry.source = "console-api";
  const Json* frame = nullptr;
  if (const Json* stack = json_member(params, "stackTrace")) {
    if (const Json* frames = json_member(*stack, "callFrames"); frames && frames->is_array() && !frames->empty()) {
      if ((*frames)[0].is_object()) frame = &(*frames)[0];
    }
  }
  if (frame) {
    entry.url = url_field(*frame, "url");
    entry.line = plus_one(count_field(*frame, "lineNumber"));
    entry.column = plus_one(count_field(*frame, "columnNumber"));
  }
  entry.stack = stack_field(params, "stackTrace");
  capture.console.push_back(std::move(entry));
}

void exception_thrown(const BrowserSession& session, CaptureStore& capture, const Json& params, std::int64_t now) {
  const Json& details = member_or_self(params, "exceptionDetails");
  BrowserConsoleEntry entry = console_entry(session, now);
  entry.level = "error";
  std::string text = "Exceção não tratada";
  const Json* exception = json_member(details, "exception");
  const Json* description = exception ? json_member(*exception, "description") : nullptr;
  if (description && description->is_string()) {
    text = description->get<std::string>();
  } else if (const Json* plain = json_member(details, "text"); plain && plain->is_string()) {
    text = plain->get<std::string>();
  }
  entry.text = page_text(text);
  entry.source = "exception";
  entry.url = url_field(details, "url");
  entry.line = plus_one(count_field(details, "lineNumber"));
  entry.column = plus_one(count_field(details, "columnNumber"));
  entry.stack = stack_field(details, "stackTrace");
  capture.console.push_back(std::move(entry));
}

void log_entry_added(const BrowserSession& session, CaptureStore& capture, const Json& params, std::int64_t now) {
  const Json& log = member_or_self(params, "entry");
  BrowserConsoleEntry entry = console_entry(session, now);
  entry.level = map_console_level(json_member(log, "level"));
  entry.text = page_text_field(log, "text").value_or(std::string());
  entry.source = truncate_json_string(json_member(log, "source"));
  entry.url = url_field(log, "url");
  entry.line = count_field(log, "lineNumber");
  entry.stack = stack_field(log, "stackTrace");
  capture.console.push_back(std::move(entry));
}

void request_will_be_sent(const BrowserSession& session, CaptureStore& capture, const Json& params,
                          const std::string& request_id, std::int64_t now) {
  const Json& request = member_or_self(params, "request");
  BrowserNetworkEntry entry;
  entry.request_id = cut_text(request_id, kStoredTextLimit);
  entry.window_id = session.window_id;
  entry.browser_session_id = session.id;
  entry.webview_label = session.webview_label;
  entry.navigation_id = session.current_navigation_id;
  entry.timestamp = now;
  entry.method = text_or_empty(request, "method");
  entry.sanitized_url = url_field(request, "url").value_or(std::string());
  entry.resource_type = truncate_json_string(json_member(params, "type"));
  entry.started_at = number_field(params, "timestamp");
  capture.network.push_back(std::move(entry));
}

void response_received(CaptureStore& capture, const Json& params, const std::string& request_id) {
  BrowserNetworkEntry* entry = capture.find_request(request_id);
  if (!entry) return;
  const Json& response = member_or_self(params, "response");
  if (const auto status = number_field(response, "status"); status && !std::isnan(*status)) {
    entry->status = static_cast<std::uint16_t>(std::clamp(*status, 0.0, 65535.0));
  } else {
    entry->status.reset();
  }
  entry->status_text = truncate_json_string(json_member(response, "statusText"));
  entry->mime_type = truncate_json_string(json_member(response, "mimeType"));
  const Json* disk = json_member(response, "fromDiskCache");
  const Json* worker = json_member(response, "fromServiceWorker");
  if (disk && disk->is_boolean() && disk->get<bool>()) {
    entry->from_cache = true;
  } else {
    entry->from_cache = worker && worker->is_boolean() && worker->get<bool>();
  }
  entry->failed = entry->status && *entry->status > 399;
}

void loading_ended(CaptureStore& capture, const Json& params, const std::string& request_id, bool failed) {
  BrowserNetworkEntry* entry = capture.find_request(request_id);
  if (!entry) return;
  const auto end = number_field(params, "timestamp");
  if (entry->started_at && end) {
    const double duration = (*end - *entry->started_at) * 1000.0;
    entry->duration_ms = duration < 0 ? 0.0 : duration;
  }
  if (const auto length = number_field(params, "encodedDataLength")) {
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    if (std::isnan(*length) || *length <= 0) {
      entry->encoded_data_length = 0;
    } else if (*length >= kMax) {
      entry->encoded_data_length = std::numeric_limits<std::uint64_t>::max();
    } else {
      entry->encoded_data_length = static_cast<std::uint64_t>(*length);
    }
  } else {
    entry->encoded_data_length.reset();
  }
  if (failed) {
    entry->failed = true;
    entry->error_text = page_text_field(params, "errorText");
  }
}

}  // namespace

bool is_captured_event(std::string_view method) {
  for (const std::string_view name : kCapturedEvents) {
    if (name == method) return true;
  }
  return false;
}

std::string map_console_level(const Json* level) {
  if (!level || !level->is_string()) return "log";
  const std::string& text = level->get_ref<const std::string&>();
  if (text == "warn" || text == "warning") return "warning";
  if (text == "info") return "info";
  if (text == "error" || text == "assert") return "error";
  if (text == "debug" || text == "verbose") return "debug";
  return "log";
}

std::string render_cdp_remote_object(const Json& value) {
  if (const Json* plain = json_member(value, "value")) {
    if (plain->is_string()) return cut_text(plain->get_ref<const std::string&>(), kStoredTextLimit);
    return cut_text(json::write_compact(*plain), kStoredTextLimit);
  }
  for (const std::string_view key : {"description", "unserializableValue", "type"}) {
    if (const Json* text = json_member(value, key); text && text->is_string()) {
      return cut_text(text->get_ref<const std::string&>(), kStoredTextLimit);
    }
  }
  return "[valor indisponível]";
}

std::optional<BrowserNavigationEvent> ingest_cdp_event(const BrowserSession& session, CaptureStore& capture,
                                                       std::string_view method, const Json& params, std::int64_t now) {
  if (!is_captured_event(method)) return std::nullopt;
  std::optional<std::string> request_id;
  if (method.starts_with("Network.")) {
    const Json* id = json_member(params, "requestId");
    request_id = id && id->is_string() ? id->get<std::string>() : std::string();
  }
  if (method == "Runtime.consoleAPICalled") {
    console_api_called(session, capture, params, now);
  } else if (method == "Runtime.exceptionThrown") {
    exception_thrown(session, capture, params, now);
  } else if (method == "Log.entryAdded") {
    log_entry_added(session, capture, params, now);
  } else if (method == "Network.requestWillBeSent") {
    request_will_be_sent(session, capture, params, *request_id, now);
  } else if (method == "Network.responseReceived") {
    response_received(capture, params, *request_id);
  } else if (method == "Network.loadingFinished") {
    loading_ended(capture, params, *request_id, false);
  } else if (method == "Network.loadingFailed") {
    loading_ended(capture, params, *request_id, true);
  } else if (method == "Page.domContentEventFired") {
    capture.page.ready_state = "interactive";
    capture.page.last_dom_content_loaded_at = now;
  } else if (method == "Page.loadEventFired") {
    capture.page.ready_state = "complete";
    capture.page.last_load_at = now;
  } else if (method == "Overlay.inspectNodeRequested") {
    capture.selected_node = count_field(params, "backendNodeId");
  }
  capture.enforce_limits();
  BrowserNavigationEvent event;
  event.window_id = session.window_id;
  event.browser_session_id = session.id;
  event.webview_label = session.webview_label;
  event.navigation_id = session.current_navigation_id;
  event.kind = std::string(method);
  event.request_id = std::move(request_id);
  event.timestamp = now;
  return event;
}

}  // namespace qv::browser

// Fuzz target for what a page controls in the browser's capture: a DevTools
// event (its name on the first line, its parameters as JSON after it) goes
// through the ingestion and the store, and the addresses and texts in it
// through the redaction. Nothing may crash, and what is kept stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/address_text.h"
#include "browser/capture.h"
#include "browser/ingest.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::browser;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require(redact_url_query(text).size() <= kStoredTextLimit + 3);
  require(cut_text(text, 16).size() <= 19);
  require(clean_page_title(text).size() <= 4 * 100);
  (void)is_allowed_browser_url(text);
  (void)redact_urls_in_text(text);
  (void)normalize_http_url(text);

  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  qv::Json params;
  try {
    params = qv::json::parse(text.substr(newline + 1));
  } catch (const std::exception&) {
    // Parameters that are not JSON change nothing.
    return 0;
  }
  BrowserSession session;
  session.id = "s";
  CaptureStore capture;
  // The same event many times over reaches the ring and budget limits.
  for (int i = 0; i < 3; ++i) {
    (void)ingest_cdp_event(session, capture, text.substr(0, newline), params, i);
  }
  require(capture.console.size() <= kConsoleCapacity);
  require(capture.network.size() <= kNetworkCapacity);
  require(capture.counted_text_bytes() <= kCaptureTextBudget);
  for (const auto& entry : capture.console) {
    require(entry.text.size() <= kStoredTextLimit + 3);
    require(!entry.stack || entry.stack->size() <= kStackTextLimit + 3);
  }
  for (const auto& entry : capture.network) require(entry.sanitized_url.size() <= kStoredTextLimit + 3);
  BrowserDiagnosticsCapture snapshot;
  snapshot.console.assign(capture.console.begin(), capture.console.end());
  snapshot.network.assign(capture.network.begin(), capture.network.end());
  (void)qv::json::write_compact(to_json(snapshot));
  return 0;
}

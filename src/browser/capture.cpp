#include "browser/capture.h"

#include <chrono>

#include "browser/capture_json.h"
#include "json/json.h"

namespace qv::browser {
namespace {

std::size_t length_of(const std::optional<std::string>& text) { return text ? text->size() : 0; }

std::size_t counted(const BrowserConsoleEntry& entry) {
  return entry.text.size() + length_of(entry.url) + length_of(entry.stack);
}

std::size_t counted(const BrowserNetworkEntry& entry) {
  return entry.sanitized_url.size() + length_of(entry.error_text);
}

}  // namespace

const std::vector<std::string>& capture_redactions() {
  static const std::vector<std::string> kRedactions{"query-parameters", "sensitive-headers-omitted",
                                                    "request-and-response-bodies-omitted"};
  return kRedactions;
}

void CaptureStore::clear() {
  console.clear();
  network.clear();
  truncated = false;
}

BrowserNetworkEntry* CaptureStore::find_request(std::string_view request_id) {
  for (auto it = network.rbegin(); it != network.rend(); ++it) {
    if (it->request_id == request_id) return &*it;
  }
  return nullptr;
}

std::size_t CaptureStore::counted_text_bytes() const {
  std::size_t total = 0;
  for (const auto& entry : console) total += counted(entry);
  for (const auto& entry : network) total += counted(entry);
  return total;
}

void CaptureStore::enforce_limits() {
  while (console.size() > kConsoleCapacity) {
    console.pop_front();
    truncated = true;
  }
  while (network.size() > kNetworkCapacity) {
    network.pop_front();
    truncated = true;
  }
  std::size_t total = counted_text_bytes();
  while (total > kCaptureTextBudget) {
    truncated = true;
    std::size_t dropped = 0;
    if (!console.empty()) {
      dropped = counted(console.front());
      console.pop_front();
    } else if (!network.empty()) {
      dropped = counted(network.front());
      network.pop_front();
    } else {
      break;
    }
    total = dropped > total ? 0 : total - dropped;
  }
}

Json to_json(const BrowserSession& session) { return json::encode(session); }
Json to_json(const BrowserPageState& page) { return json::encode(page); }
Json to_json(const BrowserNavigationEvent& event) { return json::encode(event); }
Json to_json(const BrowserDiagnosticsCapture& capture) { return json::encode(capture); }
Json to_json(const std::vector<BrowserSession>& sessions) { return json::encode(sessions); }

std::int64_t wall_clock_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qv::browser

#include "apiclient/data.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "apiclient/codec.h"
#include "json/direct.h"
#include "json/forms.h"
#include "runtime/named_thread.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/bulk_memory.h"
#include "text/unicode.h"

namespace qv {

ApiClientData default_api_client_data() {
  ApiClientData data;
  data.schema_version = 1;
  return data;
}

namespace {

// From this size on, the history is read on a thread of its own beside the
// rest of the document.
constexpr std::size_t kReadBesideBytes = 4 * 1024 * 1024;

}  // namespace

ApiClientData deserialize_api_client_data(std::string_view text) {
  json::DirectReader::Beside beside;
  // The records take about as many bytes of memory as their text: each
  // thread that reads a part has that room made first.
  std::optional<text::HeapRoom> room;
  if (text.size() >= kReadBesideBytes) {
    beside = [](std::function<void()> work, std::size_t bytes) -> std::function<void()> {
      auto thread = std::make_shared<NamedThread>("qv-api-read", [work = std::move(work), bytes] {
        const text::HeapRoom room(bytes);
        work();
      });
      return [thread] { thread->join(); };
    };
    // This thread reads what the others leave: about the first half of the
    // payloads, which take some two thirds of the text.
    room.emplace(text.size() / 3);
  }
  return json::read_text<ApiClientData>(text, std::move(beside));
}

std::string serialize_api_client_data(const ApiClientData& data) { return json::encode_indented(data); }

ApiClientData clone_api_client_data(const ApiClientData& data) { return data; }

void merge_name_value_pairs(const std::vector<KeyValueItem>& rows, std::vector<KeyValueItem>& target) {
  for (const KeyValueItem& row : rows) {
    if (!row.enabled || text::trim_white_space(row.key).empty()) continue;
    const auto same_name = [&row](const KeyValueItem& held) {
      return text::equals_ignoring_ascii_case(held.key, row.key);
    };
    if (const auto held = std::find_if(target.begin(), target.end(), same_name); held != target.end()) {
      *held = row;
    } else {
      target.push_back(row);
    }
  }
}

HistoryListItem build_history_list_item(const HistoryEntry& entry,
                                        const std::map<std::string, HistoryPayload>& payloads) {
  HistoryListItem item;
  static_cast<HistoryEntry&>(item) = entry;
  const auto found = payloads.find(entry.id);
  if (found == payloads.end()) {
    item.final_url = entry.url;
    item.body_available = entry.response_body_snippet.has_value();
    return item;
  }
  const HistoryPayload& payload = found->second;
  item.favorite = payload.favorite;
  item.body_size = payload.body_size;
  item.content_type = payload.content_type;
  item.final_url = payload.final_url;
  item.environment_name = payload.environment_name;
  item.request_snapshot = payload.request_snapshot;
  item.body_available = payload.body_handle.has_value() || entry.response_body_snippet.has_value();
  item.body_expired =
      !payload.body_handle.has_value() && !entry.response_body_snippet.has_value() && entry.status.has_value();
  return item;
}

ApiWebSocketEvent ApiWebSocketEvent::binary(std::string session_id, std::string_view bytes) {
  return {Binary{std::move(session_id), text::base64_encode(bytes), bytes.size()}};
}

}  // namespace qv

// Fuzz target for the reader of the history's journal: any bytes, read as
// the journal of the store file whose digest their header names, give the
// records and damaged stretches in the order they stand, apart from each
// other and inside the file, without a crash. Each record the reader takes
// is, byte for byte, what the writer frames for its steps and body under
// the journal's key (or, in the earlier format, checks as that format
// does), and replays or is refused as a whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "apiclient/data.h"
#include "apiclient/history_journal.h"
#include "text/digest.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

std::uint32_t u32_at(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  // The digest the header names, so that its records are read.
  qv::text::Sha256Digest digest{};
  if (size >= 40) std::memcpy(digest.data(), data + 8, digest.size());
  const qv::HistoryJournalContent content = qv::read_history_journal_bytes(file, digest);
  if (!content.applies) {
    require(content.records.empty() && content.damaged.empty());
    return 0;
  }
  require(content.end <= size && content.size == size);
  // Records and damaged stretches, in the order they stand, apart.
  std::map<std::uint64_t, std::uint64_t> stretches;
  for (const qv::HistoryJournalContent::Record& record : content.records) {
    require(record.bytes.size() >= 4);
    const std::uint32_t steps = u32_at(record.bytes);
    require(steps <= record.bytes.size() - 4);
    const std::string_view steps_text = std::string_view(record.bytes).substr(4, steps);
    const std::string_view body = std::string_view(record.bytes).substr(4 + steps);
    std::string framed;
    if (content.earlier_format) {
      framed = file.substr(record.offset, 8) + std::string(steps_text) + std::string(body);
      const qv::text::Sha256Digest check = qv::text::sha256_bytes(framed);
      framed.append(reinterpret_cast<const char*>(check.data()), 8);
    } else {
      framed = qv::history_journal_record(content.key, steps_text, body);
    }
    require(file.compare(record.offset, framed.size(), framed) == 0);
    require(record.offset + framed.size() <= content.end);
    require(stretches.emplace(record.offset, framed.size()).second);
  }
  for (const auto& [offset, bytes] : content.damaged) {
    require(bytes > 0 && offset + bytes <= size);
    require(stretches.emplace(offset, bytes).second);
  }
  std::uint64_t reached = 0;
  for (const auto& [offset, bytes] : stretches) {
    require(offset >= reached);
    reached = offset + bytes;
  }
  qv::ApiClientData document = qv::default_api_client_data();
  std::map<std::string, std::string> bodies;
  for (const qv::HistoryJournalContent::Record& record : content.records) {
    const qv::ApiClientData before = document;
    if (!qv::replay_history_record(document, record.bytes, bodies)) require(document == before);
  }
  return 0;
}

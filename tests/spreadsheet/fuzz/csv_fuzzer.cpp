// Arbitrary CSV and TSV bytes, read whole and read through a small window
// that a source fills piece by piece: both ways give the same view, hash and
// refusal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/write.h"
#include "spreadsheet/read/delimited.h"
#include "spreadsheet/read/read.h"
#include "text/digest.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The view's compact JSON, or the refusal's message.
template <class Read>
std::string outcome(Read&& read) {
  try {
    return qv::json::write_compact(qv::json::encode(read()));
  } catch (const qv::AppError& refused) {
    return "refused: " + refused.message;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const char* path : {"f.csv", "f.tsv"}) {
    try {
      qv::read_spreadsheet(path, bytes);
    } catch (const qv::AppError&) {
    }
  }
  // The first byte, when there is one, also picks the window and the pieces.
  const std::size_t window = size > 0 ? 2 + data[0] % 61 : 2;
  const std::size_t piece = size > 0 ? 1 + data[0] / 61 : 1;
  for (const char delimiter : {',', '\t'}) {
    const std::string whole = outcome([&] { return qv::read_delimited_spreadsheet(bytes, delimiter); });
    std::optional<std::string> hash;
    const std::string streamed = outcome([&] {
      std::size_t at = 0;
      const qv::DelimitedByteSource source = [&](char* into, std::size_t room) {
        const std::size_t count = std::min({room, piece, bytes.size() - at});
        std::memcpy(into, bytes.data() + at, count);
        at += count;
        return count;
      };
      qv::StreamedDelimitedSheet read = qv::read_streamed_delimited_spreadsheet(source, delimiter, window);
      hash = read.content_hash;
      return std::move(read.workbook);
    });
    require(streamed == whole);
    require(!hash || *hash == qv::text::sha256_hex(bytes));
  }
  return 0;
}

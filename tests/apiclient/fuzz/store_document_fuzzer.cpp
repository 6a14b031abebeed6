// Fuzz target for the reader of "api_client.json": any bytes either read as
// a store document or are refused, without a crash. The direct reader takes
// a text only where the tree reader takes the same record (it never accepts
// more, nor differently), and the store's reader refuses with the tree
// reader's words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/codec.h"
#include "apiclient/data.h"
#include "json/decode.h"
#include "json/direct.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<qv::ApiClientData> tree;
  std::string refusal;
  try {
    tree = qv::json::decode_text<qv::ApiClientData>(text);
  } catch (const qv::json::Error& error) {
    refusal = error.what();
  }
  if (const std::optional<qv::ApiClientData> direct = qv::json::read_direct<qv::ApiClientData>(text)) {
    require(tree && *direct == *tree);
  }
  try {
    const qv::ApiClientData read = qv::deserialize_api_client_data(text);
    require(tree && read == *tree);
  } catch (const qv::json::Error& error) {
    require(!tree && refusal == error.what());
  }
  return 0;
}

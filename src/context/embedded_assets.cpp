#include "context/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace qv::context {

std::optional<std::string> decode_brotli_stream(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) throw std::bad_alloc();

  std::string out;
  out.resize(std::max<std::size_t>(stream.size(), 64));
  std::size_t produced = 0;
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  for (;;) {
    std::size_t available_out = out.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean it is not one stream.
        if (available_in != 0) return std::nullopt;
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::string> AssetProvider::get(std::string_view asset_path) const {
  const std::string_view* stream = table_.assets.find(asset_path);
  if (!stream) return std::nullopt;
  return decode_brotli_stream(*stream);
}

std::vector<PolicyHash> AssetProvider::policy_hashes(std::string_view asset_path) const {
  std::vector<PolicyHash> hashes(table_.common_hashes.begin(), table_.common_hashes.end());
  if (const auto* own = table_.page_hashes.find(asset_path)) hashes.insert(hashes.end(), own->begin(), own->end());
  return hashes;
}

}  // namespace qv::context

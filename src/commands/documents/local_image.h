// Local PNG and JPEG pictures for the document editor: the type and pixel
// size come from the header alone; the picture is never decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec_fwd.h"

namespace qv::documents {

inline constexpr std::uint64_t kImageByteLimit = 8'388'608;
inline constexpr std::uint32_t kImageSideLimit = 20'000;

struct ImageHeader {
  std::string_view mime_type;  // "image/png" or "image/jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The PNG signature and IHDR, or the JPEG markers up to the first frame
// header; nothing for anything else. The sizes are as the header gives them.
std::optional<ImageHeader> read_image_header(std::string_view bytes);

struct LocalImagePayload {
  std::string name;
  std::string mime_type;
  std::string content_base64;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::uint64_t size = 0;
};

// Reads one picture at an absolute path. The file is opened once, without
// waiting on a FIFO or device, and must be a regular file. Throws AppError.
LocalImagePayload read_local_image(std::string_view path);

}  // namespace qv::documents

template <>
struct qv::json::Codec<qv::documents::LocalImagePayload> : qv::json::Declared<qv::documents::LocalImagePayload> {};
QV_JSON_DECLARED(qv::documents::LocalImagePayload)

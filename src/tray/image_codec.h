// Pictures for icons: PNG and ICO files read into RGBA pixels, and RGBA
// pixels written as PNG (what the desktop's tray takes as an icon file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // width * height * 4 bytes, rows top to bottom, not premultiplied.
  std::string rgba;
};

// Nothing for bytes that are not a PNG or ICO file this reader can decode.
std::optional<RgbaImage> decode_image(std::string_view bytes);
// Nothing when the pixels do not match the size.
std::optional<std::string> encode_png(const RgbaImage& image);

}  // namespace qv

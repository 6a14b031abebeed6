#include "tray/image_codec.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace qv {

std::optional<RgbaImage> decode_image(std::string_view bytes) {
  const char* type = nullptr;
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) type = "png";
  if (bytes.starts_with(std::string_view("\0\0\1\0", 4))) type = "ico";
  if (!type) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (!loader) return std::nullopt;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  std::optional<RgbaImage> image;
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    if (with_alpha) {
      RgbaImage decoded;
      decoded.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha));
      decoded.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha));
      const int stride = gdk_pixbuf_get_rowstride(with_alpha);
      const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
      decoded.rgba.reserve(static_cast<std::size_t>(decoded.width) * decoded.height * 4);
      for (std::uint32_t row = 0; row < decoded.height; ++row) {
        decoded.rgba.append(reinterpret_cast<const char*>(pixels + static_cast<std::size_t>(row) * stride),
                            static_cast<std::size_t>(decoded.width) * 4);
      }
      image = std::move(decoded);
      g_object_unref(with_alpha);
    }
  }
  g_object_unref(loader);
  return image;
}

std::optional<std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(image.rgba.data()), GDK_COLORSPACE_RGB,
                                               TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width) * 4, nullptr, nullptr);
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

}  // namespace qv

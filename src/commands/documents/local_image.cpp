#include "commands/documents/local_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "text/base64.h"
#include "text/bulk_memory.h"
#include "text/utf8.h"

namespace qv::documents {

namespace {

std::uint32_t be16(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
         static_cast<unsigned char>(bytes[at + 1]);
}

std::uint32_t be32(std::string_view bytes, std::size_t at) { return (be16(bytes, at) << 16) | be16(bytes, at + 2); }

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::optional<ImageHeader> read_jpeg_header(std::string_view bytes) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t p = 2;
  for (;;) {
    // Fill bytes before a marker code.
    while (byte(p) == 0xFF) {
      if (++p >= bytes.size()) return std::nullopt;
    }
    const unsigned char marker = byte(p);
    // End of image or start of scan before any frame header.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    std::size_t next;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      next = p + 1;
    } else {
      if (p + 3 > bytes.size()) return std::nullopt;
      const std::size_t length = be16(bytes, p + 1);
      if (length < 2) return std::nullopt;
      next = p + 1 + length;
      if (next > bytes.size()) return std::nullopt;
      const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (frame && length >= 7) return ImageHeader{"image/jpeg", be16(bytes, p + 6), be16(bytes, p + 4)};
    }
    if (next + 1 >= bytes.size()) return std::nullopt;
    p = next;
  }
}

[[noreturn]] void throw_system(std::string_view doing, int error) {
  throw internal_error(fmt::format("{}: {}", doing, std::strerror(error)));
}

}  // namespace

std::optional<ImageHeader> read_image_header(std::string_view bytes) {
  if (bytes.size() >= 24 && bytes.starts_with(kPngSignature)) {
    if (bytes.substr(12, 4) != "IHDR") return std::nullopt;
    return ImageHeader{"image/png", be32(bytes, 16), be32(bytes, 20)};
  }
  return read_jpeg_header(bytes);
}

LocalImagePayload read_local_image(std::string_view path) {
  if (!path.starts_with('/')) throw validation_error("A imagem selecionada deve possuir um caminho absoluto.");
  if (path.find('\0') != std::string_view::npos) throw internal_error("caminho da imagem com NUL");

  // One open, never blocking: a FIFO or device is refused by what the open
  // descriptor is, not waited on.
  UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw_system("abrir imagem", errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_system("metadados da imagem", errno);
  if (!S_ISREG(st.st_mode)) throw validation_error("Selecione um arquivo de imagem.");
  constexpr std::string_view kTooLarge = "A imagem excede o limite de 8 MiB.";
  if (static_cast<std::uint64_t>(st.st_size) > kImageByteLimit) throw validation_error(kTooLarge);

  // The bytes are read to the end of the buffer that then holds their base64
  // text, and encoded over themselves: one buffer, not the file's and the
  // text's.
  const auto expected = static_cast<std::size_t>(st.st_size);
  std::size_t lead = text::base64_encoded_size(expected) - expected;
  std::string buffer;
  text::reserve_bulk(buffer, text::base64_encoded_size(expected));
  buffer.resize(lead);
  // A file that grew since the size was read stops at one byte past the limit.
  if (const int error = read_whole_fd(fd.get(), buffer, kImageByteLimit, expected)) {
    if (error == EFBIG) throw validation_error(kTooLarge);
    throw_system("ler imagem", error);
  }
  const std::size_t size = buffer.size() - lead;
  if (size != expected) {
    // The file changed length while it was read: its bytes move to where
    // their own length puts them.
    const std::size_t wanted = text::base64_encoded_size(size) - size;
    if (wanted > lead) {
      buffer.insert(0, wanted - lead, '\0');
    } else {
      buffer.erase(0, lead - wanted);
    }
    lead = wanted;
  }
  const std::string_view bytes = std::string_view(buffer).substr(lead);

  const std::optional<ImageHeader> header = read_image_header(bytes);
  if (!header) throw validation_error("O arquivo não é uma imagem PNG ou JPEG válida.");
  const auto side_ok = [](std::uint32_t side) { return side >= 1 && side <= kImageSideLimit; };
  if (!side_ok(header->width) || !side_ok(header->height)) {
    throw validation_error("A imagem possui dimensões inválidas ou excessivas.");
  }

  const std::string name = std::filesystem::path(path).filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    throw validation_error("O nome da imagem não é válido.");
  }

  LocalImagePayload payload;
  payload.name = name;
  payload.mime_type = header->mime_type;
  payload.width_px = header->width;
  payload.height_px = header->height;
  payload.size = size;
  text::base64_encode_tail_in_place(buffer, size);
  payload.content_base64 = std::move(buffer);
  return payload;
}

}  // namespace qv::documents

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::documents::LocalImagePayload> {
  using Form = Record<qv::documents::LocalImagePayload, JsonForm>;
  using Payload = qv::documents::LocalImagePayload;
  static constexpr std::string_view name = "LocalImagePayload";
  static constexpr auto fields = std::tuple{Field{"name", &Payload::name},
                                            Field{"mimeType", &Payload::mime_type},
                                            Field{"contentBase64", &Payload::content_base64},
                                            Field{"widthPx", &Payload::width_px},
                                            Field{"heightPx", &Payload::height_px},
                                            Field{"size", &Payload::size}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::documents::LocalImagePayload)

}  // namespace qv::json

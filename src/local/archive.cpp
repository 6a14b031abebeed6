// ZIP listings. libarchive reads every member header (so an archive it cannot
// read is refused with its own description); the listing itself comes from
// the central directory, which alone holds the members in their stored order
// with both sizes.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "platform/libarchive.h"
#include "local/local_listing.h"
#include "platform/lazy_library.h"
#include "text/utf8.h"

namespace qv {
namespace {

AppError zip_error(std::string_view description) {
  return validation_error(fmt::format("Não foi possível ler o .zip: {}", description));
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::uint64_t le(std::uint64_t offset, int width) const {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes_[offset + i]);
    return value;
  }
  std::string_view slice(std::uint64_t offset, std::uint64_t length) const { return bytes_.substr(offset, length); }
  std::uint64_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;

std::vector<ArchiveEntry> read_central_directory(std::string_view bytes) {
  const Reader in(bytes);
  if (in.size() < 22) throw zip_error("arquivo curto demais para um .zip");
  std::optional<std::uint64_t> end;
  const std::uint64_t lowest = in.size() >= 22 + 65535 ? in.size() - 22 - 65535 : 0;
  for (std::uint64_t at = in.size() - 22 + 1; at-- > lowest;) {
    if (in.le(at, 4) == kEndSignature) {
      end = at;
      break;
    }
  }
  if (!end) throw zip_error("diretório central não encontrado");

  std::uint64_t count = in.le(*end + 10, 2);
  std::uint64_t directory_size = in.le(*end + 12, 4);
  std::uint64_t directory_offset = in.le(*end + 16, 4);
  if ((count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) && *end >= 20 &&
      in.le(*end - 20, 4) == kZip64LocatorSignature) {
    const std::uint64_t zip64_end = in.le(*end - 20 + 8, 8);
    if (!in.has(zip64_end, 56) || in.le(zip64_end, 4) != kZip64EndSignature) {
      throw zip_error("registro ZIP64 do diretório central inválido");
    }
    count = in.le(zip64_end + 32, 8);
    directory_size = in.le(zip64_end + 40, 8);
    directory_offset = in.le(zip64_end + 48, 8);
  }
  if (!in.has(directory_offset, directory_size)) throw zip_error("diretório central fora do arquivo");

  std::vector<ArchiveEntry> entries;
  std::uint64_t at = directory_offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!in.has(at, 46) || in.le(at, 4) != kCentralSignature) throw zip_error("entrada do diretório central inválida");
    std::uint64_t compressed = in.le(at + 20, 4);
    std::uint64_t uncompressed = in.le(at + 24, 4);
    const std::uint64_t name_length = in.le(at + 28, 2);
    const std::uint64_t extra_length = in.le(at + 30, 2);
    const std::uint64_t comment_length = in.le(at + 32, 2);
    if (!in.has(at + 46, name_length + extra_length + comment_length)) {
      throw zip_error("entrada do diretório central truncada");
    }
    // ZIP64 sizes replace the 32-bit ones that are saturated, in this order.
    for (std::uint64_t extra = at + 46 + name_length; extra + 4 <= at + 46 + name_length + extra_length;) {
      const std::uint64_t id = in.le(extra, 2);
      const std::uint64_t length = in.le(extra + 2, 2);
      if (extra + 4 + length > at + 46 + name_length + extra_length) break;
      if (id == 0x0001) {
        std::uint64_t field = extra + 4;
        if (uncompressed == 0xFFFFFFFF && field + 8 <= extra + 4 + length) {
          uncompressed = in.le(field, 8);
          field += 8;
        }
        if (compressed == 0xFFFFFFFF && field + 8 <= extra + 4 + length) compressed = in.le(field, 8);
      }
      extra += 4 + length;
    }
    ArchiveEntry entry;
    entry.name = text::utf8_lossy(in.slice(at + 46, name_length));
    entry.size = uncompressed;
    entry.compressed_size = compressed;
    entry.is_dir = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    entries.push_back(std::move(entry));
    at += 46 + name_length + extra_length + comment_length;
  }
  return entries;
}

void check_members_readable(std::string_view bytes) {
  try {
    load_libarchive();
  } catch (const platform::LibraryUnavailable& missing) {
    throw zip_error(missing.what());
  }
  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  if (!reader) throw zip_error("sem memória");
  auto describe = [&]() -> std::string {
    const char* text = archive_error_string(reader.get());
    return text ? text : "erro desconhecido";
  };
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_memory(reader.get(), const_cast<char*>(bytes.data()), bytes.size()) != ARCHIVE_OK) {
    throw zip_error(describe());
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) throw zip_error(describe());
  }
}

}  // namespace

std::vector<ArchiveEntry> list_archive_entries(std::string_view bytes) {
  std::optional<std::vector<ArchiveEntry>> entries;
  std::optional<AppError> directory_error;
  try {
    entries = read_central_directory(bytes);
  } catch (const AppError& error) {
    directory_error = error;
  }
  try {
    check_members_readable(bytes);
  } catch (const AppError&) {
    // An archive without members gives libarchive nothing to recognise; its
    // central directory alone makes it a valid, empty ZIP.
    if (entries && entries->empty()) return {};
    throw;
  }
  if (directory_error) throw *directory_error;
  return std::move(*entries);
}

}  // namespace qv

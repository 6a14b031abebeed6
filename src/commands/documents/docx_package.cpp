#include "commands/documents/docx_package.h"

#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "zip/zip_archive.h"

namespace qv::documents {

namespace {

constexpr std::array<std::string_view, 3> kRequiredParts{"[Content_Types].xml", "_rels/.rels", "word/document.xml"};

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

void check_docx_target_path(std::string_view path) {
  constexpr std::string_view kEnding = ".docx";
  const bool valid = !path.empty() && path.find('\0') == std::string_view::npos && path.size() >= kEnding.size() &&
                     text::equals_ignoring_ascii_case(path.substr(path.size() - kEnding.size()), kEnding);
  if (!valid) throw validation_error("O destino da exportação deve ser um arquivo .docx válido.");
}

bool is_enclosed_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  // Read as a Windows path: a drive ("C:"), UNC, device or verbatim prefix
  // (all of which start with a separator or a letter and colon) or a root
  // anchors the name outside the package.
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return false;
  if (!name.empty() && is_separator(name.front())) return false;
  std::int64_t depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") {
      if (--depth < 0) return false;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

std::string validate_docx_package(std::string content_base64) {
  constexpr std::string_view kTooLarge = "O DOCX excede o limite seguro de 64 MiB.";
  if (content_base64.size() > kDocxBase64Limit) throw validation_error(kTooLarge);
  std::string bytes = std::move(content_base64);
  if (!text::base64_decode_in_place(bytes)) throw validation_error("Os bytes DOCX não estão em base64 válido.");
  if (bytes.size() > kDocxBytesLimit) throw validation_error(kTooLarge);

  constexpr std::string_view kTooManyEntries = "O DOCX contém entradas demais.";
  // Counted from the archive's own record first: libzip allocates for every
  // entry the central directory declares, a million tiny ones included.
  if (const std::optional<std::uint64_t> declared = zip::declared_entry_count(bytes);
      declared && *declared > kDocxEntryLimit) {
    throw validation_error(kTooManyEntries);
  }
  {
    std::optional<zip::Archive> archive;
    try {
      archive.emplace(bytes);
    } catch (const zip::ZipError&) {
      throw validation_error("O resultado não é um pacote DOCX/ZIP válido.");
    }
    const std::uint64_t count = archive->entry_count();
    if (count > kDocxEntryLimit) throw validation_error(kTooManyEntries);

    std::set<std::string, std::less<>> names;
    std::uint64_t declared_total = 0;
    for (std::uint64_t index = 0; index < count; ++index) {
      zip::EntryInfo entry;
      try {
        entry = archive->entry(index);
        archive->check_entry_header(index);
      } catch (const zip::ZipError&) {
        throw validation_error("O DOCX contém uma entrada corrompida.");
      }
      if (!is_enclosed_entry_name(entry.name)) throw validation_error("O DOCX contém um caminho inseguro.");
      std::string name = text::utf8_lossy(entry.name);
      for (char& c : name) {
        if (c == '\\') c = '/';
      }
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - declared_total;
      declared_total = entry.uncompressed_size > room ? std::numeric_limits<std::uint64_t>::max()
                                                       : declared_total + entry.uncompressed_size;
      if (declared_total > kDocxUncompressedLimit) {
        throw validation_error("O DOCX excede o limite seguro de conteúdo descompactado.");
      }
      names.insert(std::move(name));
    }
    for (const std::string_view part : kRequiredParts) {
      if (!names.contains(part)) throw validation_error(fmt::format("O DOCX está incompleto: {} não foi encontrado.", part));
    }
  }
  return bytes;
}

}  // namespace qv::documents

// Small legacy workbooks built byte by byte: BIFF8 record streams (the
// content of an XLS file's workbook stream) and ODS packages around one
// content.xml, so that a test shows exactly the records it is about.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "package_builder.h"

namespace qv::test::biff {

inline std::string u8(std::uint8_t v) { return std::string(1, static_cast<char>(v)); }
inline std::string u16(std::uint16_t v) { return u8(v & 0xFF) + u8(v >> 8); }
inline std::string u32(std::uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }
inline std::string f64(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

inline std::string record(std::uint16_t type, const std::string& data) {
  return u16(type) + u16(static_cast<std::uint16_t>(data.size())) + data;
}

// BIFF8 strings: 16-bit count, flags, Latin-1 characters.
inline std::string unicode_string(const std::string& latin1) {
  return u16(static_cast<std::uint16_t>(latin1.size())) + u8(0) + latin1;
}

inline std::string bof(std::uint16_t kind) { return record(0x0809, u16(0x0600) + u16(kind) + std::string(12, '\0')); }
inline std::string eof() { return record(0x000A, ""); }

inline std::string cell(std::uint16_t row, std::uint16_t column, std::uint16_t xf = 0) {
  return u16(row) + u16(column) + u16(xf);
}
inline std::string number(std::uint16_t row, std::uint16_t column, double value, std::uint16_t xf = 0) {
  return record(0x0203, cell(row, column, xf) + f64(value));
}
inline std::string rk(std::uint16_t row, std::uint16_t column, std::uint32_t value, std::uint16_t xf = 0) {
  return record(0x027E, cell(row, column, xf) + u32(value));
}
inline std::string label_sst(std::uint16_t row, std::uint16_t column, std::uint32_t index) {
  return record(0x00FD, cell(row, column) + u32(index));
}
inline std::string xf(std::uint16_t format) { return record(0x00E0, u16(0) + u16(format) + std::string(16, '\0')); }
inline std::string format(std::uint16_t id, const std::string& code) {
  return record(0x041E, u16(id) + unicode_string(code));
}

// A FORMULA record with a numeric cached result.
inline std::string formula(std::uint16_t row, std::uint16_t column, double result, const std::string& tokens,
                           const std::string& extra = "") {
  return record(0x0006, cell(row, column) + f64(result) + u16(0) + u32(0) +
                            u16(static_cast<std::uint16_t>(tokens.size())) + tokens + extra);
}

// A workbook stream: globals (BOF, `globals`, one BOUNDSHEET per sheet,
// EOF) and each sheet's substream around its records.
inline std::string workbook(const std::vector<std::pair<std::string, std::string>>& sheets,
                            const std::string& globals = "") {
  auto build = [&](const std::vector<std::uint32_t>& offsets) {
    std::string out = bof(0x0005) + globals;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      out += record(0x0085, u32(offsets[i]) + u8(0) + u8(0) + u8(static_cast<std::uint8_t>(sheets[i].first.size())) +
                                u8(0) + sheets[i].first);
    }
    return out + eof();
  };
  std::vector<std::uint32_t> offsets(sheets.size(), 0);
  std::uint32_t at = static_cast<std::uint32_t>(build(offsets).size());
  std::string bodies;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    offsets[i] = at;
    const std::string body = bof(0x0010) + sheets[i].second + eof();
    bodies += body;
    at += static_cast<std::uint32_t>(body.size());
  }
  return build(offsets) + bodies;
}

}  // namespace qv::test::biff

namespace qv::test {

inline constexpr const char* kOdsNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\" "
    "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\"";

// An ODS package whose spreadsheet body is `tables` (table:table elements).
inline std::string ods(const std::string& tables,
                       const std::string& mimetype = "application/vnd.oasis.opendocument.spreadsheet") {
  const std::string content = std::string("<?xml version=\"1.0\"?><office:document-content ") + kOdsNamespaces +
                              "><office:body><office:spreadsheet>" + tables +
                              "</office:spreadsheet></office:body></office:document-content>";
  return zip_parts({{"mimetype", mimetype, 0}, {"content.xml", content}});
}

}  // namespace qv::test

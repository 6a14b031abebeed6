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

// XLSB packages (BIFF12 records) built from the record layout, as no
// writer of the format exists on these machines.
namespace qv::test::xlsb {

using biff::f64;
using biff::u16;
using biff::u32;
using biff::u8;

// A record: its type and size seven bits to a byte, the high bit saying
// another byte follows, then the data.
inline std::string record(std::uint32_t type, const std::string& data = "") {
  std::string out;
  auto varint = [&](std::uint32_t value) {
    do {
      std::uint8_t b = value & 0x7F;
      value >>= 7;
      if (value) b |= 0x80;
      out += static_cast<char>(b);
    } while (value);
  };
  varint(type);
  varint(static_cast<std::uint32_t>(data.size()));
  return out + data;
}

// XLWideString of a Latin-1 text: a 32-bit count, then UTF-16 units.
inline std::string wide(const std::string& latin1) {
  std::string out = u32(static_cast<std::uint32_t>(latin1.size()));
  for (char c : latin1) out += u16(static_cast<std::uint8_t>(c));
  return out;
}

inline std::string row(std::uint32_t r) {
  return record(0, u32(r) + u32(0) + u16(300) + u8(0) + u8(0) + u8(0) + u32(0));
}
inline std::string cell(std::uint32_t column, std::uint32_t style = 0) { return u32(column) + u32(style & 0xFFFFFF); }
inline std::string blank(std::uint32_t c) { return record(1, cell(c)); }
inline std::string rk(std::uint32_t c, std::uint32_t value, std::uint32_t style = 0) {
  return record(2, cell(c, style) + u32(value));
}
inline std::string error(std::uint32_t c, std::uint8_t code) { return record(3, cell(c) + u8(code)); }
inline std::string boolean(std::uint32_t c, bool value) { return record(4, cell(c) + u8(value ? 1 : 0)); }
inline std::string real(std::uint32_t c, double value, std::uint32_t style = 0) {
  return record(5, cell(c, style) + f64(value));
}
inline std::string text(std::uint32_t c, const std::string& latin1) { return record(6, cell(c) + wide(latin1)); }
inline std::string shared(std::uint32_t c, std::uint32_t index) { return record(7, cell(c) + u32(index)); }

// CellParsedFormula: lengths and bytes of the tokens and the extra data.
inline std::string parsed(const std::string& tokens, const std::string& extra = "") {
  return u32(static_cast<std::uint32_t>(tokens.size())) + tokens + u32(static_cast<std::uint32_t>(extra.size())) +
         extra;
}
inline std::string formula_number(std::uint32_t c, double value, const std::string& tokens,
                                  const std::string& extra = "", std::uint32_t style = 0) {
  return record(9, cell(c, style) + f64(value) + u16(0) + parsed(tokens, extra));
}
inline std::string formula_string(std::uint32_t c, const std::string& value, const std::string& tokens,
                                  const std::string& extra = "") {
  return record(8, cell(c) + wide(value) + u16(0) + parsed(tokens, extra));
}
inline std::string formula_bool(std::uint32_t c, bool value, const std::string& tokens) {
  return record(10, cell(c) + u8(value ? 1 : 0) + u16(0) + parsed(tokens));
}
inline std::string formula_error(std::uint32_t c, std::uint8_t code, const std::string& tokens) {
  return record(11, cell(c) + u8(code) + u16(0) + parsed(tokens));
}
// A shared formula over rows r1..r2 and columns c1..c2 (it follows the
// formula record of its first cell).
inline std::string shared_formula(std::uint32_t r1, std::uint32_t r2, std::uint32_t c1, std::uint32_t c2,
                                  const std::string& tokens) {
  return record(427, u32(r1) + u32(r2) + u32(c1) + u32(c2) + parsed(tokens));
}
inline std::string array_formula(std::uint32_t r1, std::uint32_t r2, std::uint32_t c1, std::uint32_t c2,
                                 const std::string& tokens) {
  return record(426, u32(r1) + u32(r2) + u32(c1) + u32(c2) + u8(0) + parsed(tokens));
}
// The tokens of a member of a shared or array formula anchored at (r, c),
// and its extra data.
inline std::string exp_tokens(std::uint32_t r) { return u8(0x01) + u32(r); }
inline std::string exp_extra(std::uint32_t c) { return u32(c); }

struct Sheet {
  std::string name;
  std::string rows;  // row and cell records of the sheet data
};

inline constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// An XLSB package: the workbook part with one BrtBundleSh per sheet (and
// `workbook_extra` after them: externals, names), the sheets, and the
// shared strings and styles when given.
// The records of a shared strings part holding `strings`.
inline std::string shared_strings(const std::vector<std::string>& strings) {
  std::string sst =
      record(159, u32(static_cast<std::uint32_t>(strings.size())) + u32(static_cast<std::uint32_t>(strings.size())));
  for (const std::string& s : strings) sst += record(19, u8(0) + wide(s));
  return sst + record(160);
}

// The same with the shared strings part given as its bytes (none when
// empty).
inline std::string package_with(const std::vector<Sheet>& sheets, const std::string& shared_strings_part,
                                const std::string& styles, const std::string& workbook_extra);

inline std::string package(const std::vector<Sheet>& sheets, const std::vector<std::string>& strings = {},
                           const std::string& styles = "", const std::string& workbook_extra = "") {
  return package_with(sheets, strings.empty() ? std::string() : shared_strings(strings), styles, workbook_extra);
}

inline std::string package_with(const std::vector<Sheet>& sheets, const std::string& shared_strings_part,
                                const std::string& styles, const std::string& workbook_extra) {
  std::string bundles;
  std::string rels =
      "<?xml version=\"1.0\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string types =
      "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.bin\" "
      "ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled.main\"/>";
  std::vector<Part> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    const std::string file = "worksheets/sheet" + std::to_string(i + 1) + ".bin";
    bundles += record(156, u32(0) + u32(static_cast<std::uint32_t>(i + 1)) + wide(id) + wide(sheets[i].name));
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + std::string(kRel) + "/worksheet\" Target=\"" + file + "\"/>";
    types += "<Override PartName=\"/xl/" + file + "\" ContentType=\"application/vnd.ms-excel.worksheet\"/>";
    parts.push_back({"xl/" + file, record(129) + record(145) + sheets[i].rows + record(146) + record(130)});
  }
  if (!shared_strings_part.empty()) {
    parts.push_back({"xl/sharedStrings.bin", shared_strings_part});
    rels += "<Relationship Id=\"rIdS\" Type=\"" + std::string(kRel) + "/sharedStrings\" Target=\"sharedStrings.bin\"/>";
    types += "<Override PartName=\"/xl/sharedStrings.bin\" ContentType=\"application/vnd.ms-excel.sharedStrings\"/>";
  }
  if (!styles.empty()) {
    parts.push_back({"xl/styles.bin", record(278) + styles + record(279)});
    rels += "<Relationship Id=\"rIdT\" Type=\"" + std::string(kRel) + "/styles\" Target=\"styles.bin\"/>";
    types += "<Override PartName=\"/xl/styles.bin\" ContentType=\"application/vnd.ms-excel.styles\"/>";
  }
  parts.push_back(
      {"xl/workbook.bin", record(131) + record(143) + bundles + record(144) + workbook_extra + record(132)});
  parts.push_back({"xl/_rels/workbook.bin.rels", rels + "</Relationships>"});
  parts.push_back({"_rels/.rels",
                   "<?xml version=\"1.0\"?><Relationships "
                   "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"rId1\" Type=\"" +
                       std::string(kRel) + "/officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>"});
  parts.push_back({"[Content_Types].xml", types + "</Types>"});
  return zip_parts(parts);
}

// styles.bin records: custom formats, then the cell XFs with their format
// ids (style XFs, which cells do not point into, come first).
inline std::string styles(const std::vector<std::pair<std::uint16_t, std::string>>& formats,
                          const std::vector<std::uint16_t>& xf_formats) {
  std::string out = record(615, u32(static_cast<std::uint32_t>(formats.size())));
  for (const auto& [id, code] : formats) out += record(44, u16(id) + wide(code));
  out += record(616);
  auto xf = [](std::uint16_t format) { return record(47, u16(0xFFFF) + u16(format) + std::string(12, '\0')); };
  out += record(626, u32(1)) + xf(14) + record(627);
  out += record(617, u32(static_cast<std::uint32_t>(xf_formats.size())));
  for (std::uint16_t format : xf_formats) out += xf(format);
  return out + record(618);
}

}  // namespace qv::test::xlsb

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

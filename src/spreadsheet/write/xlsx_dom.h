// What the XLSX writer's sources share about the parts they hold as DOM
// (pugixml): how parts are parsed and written, and where SpreadsheetML
// wants the children of a worksheet.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/read/xlsx_reader.h"

namespace qv::spreadsheet {

// Whitespace-only text is kept where it is an element's only content, so
// that a cell holding " " keeps its space.
inline constexpr unsigned kDomParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;

// The children of a worksheet in the order SpreadsheetML requires them.
inline constexpr std::array<std::string_view, 38> kWorksheetOrder{"sheetPr",
                                                                  "dimension",
                                                                  "sheetViews",
                                                                  "sheetFormatPr",
                                                                  "cols",
                                                                  "sheetData",
                                                                  "sheetCalcPr",
                                                                  "sheetProtection",
                                                                  "protectedRanges",
                                                                  "scenarios",
                                                                  "autoFilter",
                                                                  "sortState",
                                                                  "dataConsolidate",
                                                                  "customSheetViews",
                                                                  "mergeCells",
                                                                  "phoneticPr",
                                                                  "conditionalFormatting",
                                                                  "dataValidations",
                                                                  "hyperlinks",
                                                                  "printOptions",
                                                                  "pageMargins",
                                                                  "pageSetup",
                                                                  "headerFooter",
                                                                  "rowBreaks",
                                                                  "colBreaks",
                                                                  "customProperties",
                                                                  "cellWatches",
                                                                  "ignoredErrors",
                                                                  "smartTags",
                                                                  "drawing",
                                                                  "legacyDrawing",
                                                                  "legacyDrawingHF",
                                                                  "drawingHF",
                                                                  "picture",
                                                                  "oleObjects",
                                                                  "controls",
                                                                  "webPublishItems",
                                                                  "tableParts"};

template <std::size_t N>
std::size_t rank_in(const std::array<std::string_view, N>& order, std::string_view name) {
  const auto found = std::find(order.begin(), order.end(), name);
  return found == order.end() ? N : static_cast<std::size_t>(found - order.begin());
}

// The child `name` of `parent`, made where the order puts it when missing.
template <std::size_t N>
pugi::xml_node ensure_child(pugi::xml_node parent, const char* name, const std::array<std::string_view, N>& order) {
  if (pugi::xml_node found = parent.child(name)) return found;
  const std::size_t rank = rank_in(order, name);
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && rank_in(order, child.name()) > rank) {
      return parent.insert_child_before(name, child);
    }
  }
  return parent.append_child(name);
}

inline void set_attr(pugi::xml_node node, const char* name, std::string_view value) {
  pugi::xml_attribute attr = node.attribute(name);
  if (!attr) attr = node.append_attribute(name);
  attr.set_value(std::string(value).c_str());
}

// Appends what pugixml writes to a string.
struct StringSink : pugi::xml_writer {
  std::string& out;
  explicit StringSink(std::string& to) : out(to) {}
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// One node written out, without indentation.
inline void append_node(std::string& out, const pugi::xml_node& node) {
  StringSink sink(out);
  node.print(sink, "", pugi::format_raw);
}

inline std::string print(const pugi::xml_node& node) {
  std::string out;
  append_node(out, node);
  return out;
}

// A part's text, with the XML declaration it had or the usual one.
inline std::string serialize(const pugi::xml_document& doc, std::size_t hint = 0) {
  std::string out;
  out.reserve(hint + hint / 8 + 256);
  if (!doc.first_child() || doc.first_child().type() != pugi::node_declaration) {
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  }
  StringSink sink(out);
  doc.save(sink, "", pugi::format_raw | pugi::format_no_declaration);
  return out;
}

// A cell's A1 text; zero-based coordinates.
inline std::string cell_text(std::uint64_t row, std::uint64_t column) {
  return column_letters(static_cast<std::uint32_t>(column)) + std::to_string(row + 1);
}

}  // namespace qv::spreadsheet

// What the XLSX writer's sources share about the parts they hold as DOM
// (pugixml): where SpreadsheetML wants the children of a worksheet, and
// small edits of elements.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/ooxml/part_xml.h"
#include "spreadsheet/ooxml/spreadsheetml.h"

namespace qv::spreadsheet {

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

// A cell's A1 text; zero-based coordinates.
inline std::string cell_text(std::uint64_t row, std::uint64_t column) {
  return column_letters(static_cast<std::uint32_t>(column)) + std::to_string(row + 1);
}

}  // namespace qv::spreadsheet

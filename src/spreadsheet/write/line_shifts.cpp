#include "spreadsheet/write/line_shifts.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "spreadsheet/write/xlsx_dom.h"

namespace qv::spreadsheet {
namespace {

// A space-separated list of ranges moved; false when none is left.
bool shift_sqref(pugi::xml_node node, const char* attribute, const LineShift& shift) {
  std::string out;
  std::string_view list = node.attribute(attribute).value();
  while (!list.empty()) {
    const auto space = list.find(' ');
    const std::string_view item = list.substr(0, space);
    list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    if (item.empty()) continue;
    if (const auto moved = shift_range_text(item, shift)) out += (out.empty() ? "" : " ") + *moved;
  }
  if (out.empty()) return false;
  set_attr(node, attribute, out);
  return true;
}

// Removes every child `item` of `list` whose range is gone, and the list
// when it is left empty.
void shift_ranges_of(pugi::xml_node parent, const char* list_name, const char* item, const char* attribute,
                     const LineShift& shift, bool single_cells_go = false) {
  pugi::xml_node list = list_name ? parent.child(list_name) : parent;
  if (!list) return;
  for (pugi::xml_node node = list.child(item); node;) {
    pugi::xml_node next = node.next_sibling(item);
    bool kept = shift_sqref(node, attribute, shift);
    // A merge left with one cell merges nothing.
    if (kept && single_cells_go &&
        std::string_view(node.attribute(attribute).value()).find(':') != std::string_view::npos) {
      const std::string ref = node.attribute(attribute).value();
      const auto colon = ref.find(':');
      kept = ref.substr(0, colon) != ref.substr(colon + 1);
    }
    if (!kept) list.remove_child(node);
    node = next;
  }
  if (list_name && !list.child(item)) {
    parent.remove_child(list);
  } else if (list_name && list.attribute("count")) {
    set_attr(list, "count", std::to_string(std::distance(list.children(item).begin(), list.children(item).end())));
  }
}

void shift_columns(pugi::xml_node root, const LineShift& shift) {
  pugi::xml_node cols = root.child("cols");
  if (!cols) return;
  for (pugi::xml_node col = cols.child("col"); col;) {
    pugi::xml_node next = col.next_sibling("col");
    const std::uint32_t min = col.attribute("min").as_uint(), max = col.attribute("max").as_uint();
    const auto span = min >= 1 && max >= min ? shift.map_span(min - 1, max - 1) : std::nullopt;
    if (!span || span->first >= 16'384) {
      cols.remove_child(col);
    } else {
      set_attr(col, "min", std::to_string(span->first + 1));
      set_attr(col, "max", std::to_string(std::min<std::uint32_t>(span->second, 16'383) + 1));
    }
    col = next;
  }
  if (!cols.child("col")) root.remove_child(cols);
}

}  // namespace

// The head's share of a shift: column records, the used area, the views'
// scrolled-to and selected cells.
void shift_head(EditedWorksheet& sheet, const LineShift& shift) {
  pugi::xml_node root = sheet.head();
  if (!shift.rows) shift_columns(root, shift);
  if (pugi::xml_node dimension = root.child("dimension")) {
    if (!shift_sqref(dimension, "ref", shift)) set_attr(dimension, "ref", "A1");
  }
  for (pugi::xml_node view : root.child("sheetViews").children("sheetView")) {
    if (pugi::xml_node pane = view.child("pane"); pane && pane.attribute("topLeftCell")) {
      // The frozen area keeps its size; only the scrolled-to cell moves.
      const auto moved = shift_range_text(pane.attribute("topLeftCell").value(), shift);
      if (moved) set_attr(pane, "topLeftCell", *moved);
    }
    for (pugi::xml_node selection : view.children("selection")) {
      if (selection.attribute("activeCell")) {
        const auto moved = shift_range_text(selection.attribute("activeCell").value(), shift);
        set_attr(selection, "activeCell", moved ? *moved : "A1");
      }
      if (selection.attribute("sqref") && !shift_sqref(selection, "sqref", shift)) {
        set_attr(selection, "sqref",
                 selection.attribute("activeCell") ? selection.attribute("activeCell").value() : "A1");
      }
    }
  }
}

// The share of the children after the cell data: merges, the filter,
// formats, validations, links.
void shift_after_cells(pugi::xml_node root, const LineShift& shift) {
  shift_ranges_of(root, "mergeCells", "mergeCell", "ref", shift, true);
  shift_ranges_of(root, nullptr, "autoFilter", "ref", shift);
  shift_ranges_of(root, nullptr, "conditionalFormatting", "sqref", shift);
  shift_ranges_of(root, "dataValidations", "dataValidation", "sqref", shift);
  shift_ranges_of(root, "hyperlinks", "hyperlink", "ref", shift);
}

}  // namespace qv::spreadsheet

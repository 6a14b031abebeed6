#include "spreadsheet/write/patch_operations.h"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "spreadsheet/ooxml/spreadsheetml.h"
#include "spreadsheet/write/worksheet_head.h"
#include "spreadsheet/write/xlsx_dom.h"
#include "spreadsheet/write/xlsx_writer.h"

namespace qv::spreadsheet {
namespace {

double row_points(double pixels) { return pixels * 72 / 96; }

double column_characters(double pixels) {
  if (pixels <= 0) return 0;
  if (pixels <= 12) return pixels / 12;
  return (pixels - 5) / 7;
}

void merge(EditedWorksheet& sheet, const SpreadsheetRange& range) {
  sheet.after_cells([text = format_a1_range(range)](pugi::xml_node root) {
    pugi::xml_node merges = ensure_child(root, "mergeCells", kWorksheetOrder);
    merges.append_child("mergeCell").append_attribute("ref").set_value(text.c_str());
    set_attr(merges, "count",
             std::to_string(std::distance(merges.children("mergeCell").begin(), merges.children("mergeCell").end())));
  });
}

// The merged range's text as both corners, the way it is compared.
std::string rendered_range(std::string_view ref) {
  const auto colon = ref.find(':');
  std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  if (!parse_cell_reference(ref.substr(0, colon), r1, c1)) return std::string(ref);
  if (colon == std::string_view::npos) {
    r2 = r1, c2 = c1;
  } else if (!parse_cell_reference(ref.substr(colon + 1), r2, c2)) {
    return std::string(ref);
  }
  return format_a1_range({r1, c1, r2, c2});
}

void unmerge(EditedWorksheet& sheet, const SpreadsheetRange& range) {
  sheet.after_cells([wanted = format_a1_range(range)](pugi::xml_node root) {
    pugi::xml_node merges = root.child("mergeCells");
    if (!merges) return;
    for (pugi::xml_node cell = merges.child("mergeCell"); cell;) {
      pugi::xml_node next = cell.next_sibling("mergeCell");
      if (rendered_range(cell.attribute("ref").value()) == wanted) merges.remove_child(cell);
      cell = next;
    }
    const auto left = std::distance(merges.children("mergeCell").begin(), merges.children("mergeCell").end());
    if (left == 0) {
      root.remove_child(merges);
    } else {
      set_attr(merges, "count", std::to_string(left));
    }
  });
}

void freeze(EditedWorksheet& sheet, std::uint64_t rows, std::uint64_t columns) {
  if (rows == 0 && columns == 0) {
    sheet.head().remove_child("sheetViews");
    sheet.head_child("sheetViews").append_child("sheetView").append_attribute("workbookViewId").set_value("0");
    return;
  }
  pugi::xml_node views = sheet.head_child("sheetViews");
  pugi::xml_node view = views.child("sheetView");
  if (!view) {
    view = views.append_child("sheetView");
    view.append_attribute("workbookViewId").set_value("0");
  }
  view.remove_child("pane");
  pugi::xml_node pane = view.prepend_child("pane");
  if (columns > 0) pane.append_attribute("xSplit").set_value(static_cast<unsigned long long>(columns));
  if (rows > 0) pane.append_attribute("ySplit").set_value(static_cast<unsigned long long>(rows));
  pane.append_attribute("topLeftCell").set_value(cell_text(rows, columns).c_str());
  pane.append_attribute("activePane")
      .set_value(rows > 0 && columns > 0 ? "bottomRight"
                 : rows > 0              ? "bottomLeft"
                                         : "topRight");
  pane.append_attribute("state").set_value("frozen");
}

void set_filter(EditedWorksheet& sheet, const std::optional<SpreadsheetRange>& range) {
  if (!range) {
    sheet.after_cells([](pugi::xml_node root) { root.remove_child("autoFilter"); });
    return;
  }
  sheet.after_cells([text = format_a1_range(*range)](pugi::xml_node root) {
    set_attr(ensure_child(root, "autoFilter", kWorksheetOrder), "ref", text);
  });
}

AppError sheet_gone() { return validation_error("A aba não existe mais."); }

}  // namespace

void apply_patch(EditedWorkbook& book, const SpreadsheetPatch& patch) {
  using P = SpreadsheetPatch;
  if (const auto* add = std::get_if<P::AddSheet>(&patch.value)) {
    if (book.find(add->name)) throw validation_error("Não foi possível criar a aba: Name Duplicate");
    book.add_sheet(add->name, add->index);
    book.ids()[add->sheet_id] = add->name;
    return;
  }
  const std::string name = book.resolve_name(patch);
  if (std::holds_alternative<P::RemoveSheet>(patch.value)) {
    if (book.sheet_nodes().size() < 2) throw validation_error("A última aba da planilha não pode ser excluída.");
    const pugi::xml_node sheet = book.find(name);
    if (!sheet) throw validation_error("Não foi possível excluir a aba: Not Found");
    while (pugi::xml_node same = book.find(name)) book.remove_sheet(same);
    book.ids().erase(patch_sheet_id(patch));
    return;
  }
  const pugi::xml_node sheet = book.find(name);
  if (!sheet) {
    if (std::holds_alternative<P::SetCell>(patch.value)) {
      throw validation_error(fmt::format("A aba “{}” não existe mais.", name));
    }
    throw sheet_gone();
  }
  std::visit(
      [&](const auto& op) {
        using T = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<T, P::RenameSheet>) {
          if (book.find(op.name)) throw validation_error("Não foi possível renomear a aba: Name Duplicate");
          book.rename_sheet(sheet, op.name);
          book.ids()[op.sheet_id] = op.name;
        } else if constexpr (std::is_same_v<T, P::ReorderSheet>) {
          book.move_sheet(sheet, op.index);
        } else if constexpr (std::is_same_v<T, P::SetCell>) {
          set_cell(book.worksheet(sheet), op);
        } else if constexpr (std::is_same_v<T, P::ResizeRow>) {
          book.worksheet(sheet).set_row_height(static_cast<std::uint32_t>(op.index), number_text(row_points(op.size)));
        } else if constexpr (std::is_same_v<T, P::ResizeColumn>) {
          set_attr(column_record(book.worksheet(sheet), static_cast<std::uint32_t>(op.index)), "width",
                   number_text(column_characters(op.size)));
        } else if constexpr (std::is_same_v<T, P::Merge>) {
          merge(book.worksheet(sheet), op.range);
        } else if constexpr (std::is_same_v<T, P::Unmerge>) {
          unmerge(book.worksheet(sheet), op.range);
        } else if constexpr (std::is_same_v<T, P::Freeze>) {
          freeze(book.worksheet(sheet), op.rows, op.columns);
        } else if constexpr (std::is_same_v<T, P::SetFilter>) {
          set_filter(book.worksheet(sheet), op.range);
        } else if constexpr (std::is_same_v<T, P::InsertRows> || std::is_same_v<T, P::DeleteRows> ||
                             std::is_same_v<T, P::InsertColumns> || std::is_same_v<T, P::DeleteColumns>) {
          LineShift shift;
          shift.rows = std::is_same_v<T, P::InsertRows> || std::is_same_v<T, P::DeleteRows>;
          shift.insert = std::is_same_v<T, P::InsertRows> || std::is_same_v<T, P::InsertColumns>;
          shift.index = static_cast<std::uint32_t>(op.index);
          shift.count = static_cast<std::uint32_t>(op.count);
          book.shift_lines(sheet, shift);
        }
      },
      patch.value);
}

}  // namespace qv::spreadsheet

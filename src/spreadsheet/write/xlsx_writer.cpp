#include "spreadsheet/write/xlsx_writer.h"

#include <fmt/format.h>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "spreadsheet/ooxml/package.h"
#include "spreadsheet/read/normalize.h"
#include "spreadsheet/read/xlsx_reader.h"
#include "spreadsheet/write/edited_workbook.h"
#include "spreadsheet/write/patch_operations.h"
#include "spreadsheet/write/xlsx_dom.h"

namespace qv {

using spreadsheet::cell_text;

std::string format_a1_range(const SpreadsheetRange& range) {
  return cell_text(range.start_row, range.start_column) + ":" + cell_text(range.end_row, range.end_column);
}

std::string normalize_argb_color(std::string_view color) {
  while (!color.empty() && color.front() == '#') color.remove_prefix(1);
  std::string out(color);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (out.size() == 6) out.insert(0, "FF");
  return out;
}

void check_xlsx_opens_for_edit(std::string_view content) {
  // The package must load as a workbook, repaired if need be; the edits
  // then work on the package as stored.
  try {
    (void)normalize_xlsx_package(content, spreadsheet::OoxmlOptions{.max_sheets = 1, .window = {0, 0, 0, 0}});
  } catch (const AppError& failure) {
    throw validation_error("Não foi possível preparar a planilha para edição: " + failure.message);
  }
}

std::string apply_checked_spreadsheet_patches(std::string_view content, const SpreadsheetPatches& patches,
                                              const XlsxWriteOptions& options) {
  try {
    spreadsheet::EditedPackage package(content, options.piece_size);
    spreadsheet::EditedWorkbook book(package);
    for (const SpreadsheetPatch& patch : patches) spreadsheet::apply_patch(book, patch);
    book.drop_calculation_chain();
    book.update_titles();
    book.write_worksheets();
    try {
      return package.write();
    } catch (const std::exception& failure) {
      throw internal_error(fmt::format("Falha ao gerar a planilha editada: {}", failure.what()));
    }
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& failure) {
    throw validation_error(fmt::format("Não foi possível preparar a planilha para edição: {}", failure.what()));
  }
}

std::string apply_spreadsheet_patches(std::string_view content, const SpreadsheetPatches& patches,
                                      const XlsxWriteOptions& options) {
  check_xlsx_opens_for_edit(content);
  return apply_checked_spreadsheet_patches(content, patches, options);
}

}  // namespace qv

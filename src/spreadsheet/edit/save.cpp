#include "spreadsheet/edit/save.h"

#include <cmath>

#include <exception>

#include "runtime/named_thread.h"
#include "spreadsheet/read/read.h"
#include "spreadsheet/write/delimited_writer.h"
#include "spreadsheet/write/xlsx_writer.h"
#include "text/digest.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::uint64_t kMaxRow = 1999;
constexpr std::uint64_t kMaxColumn = 99;
constexpr std::uint64_t kMaxLineIndex = 1999;
constexpr std::uint64_t kMaxLineCount = 1000;
constexpr double kMaxRowPixels = 546;
constexpr double kMaxColumnPixels = 1790;

bool size_within(double size, double limit) { return std::isfinite(size) && size > 0 && size <= limit; }

bool line_edit_within(std::uint64_t index, std::uint64_t count) {
  return index <= kMaxLineIndex && count >= 1 && count <= kMaxLineCount;
}

bool within_limits(const SpreadsheetPatch& patch) {
  using P = SpreadsheetPatch;
  if (!std::holds_alternative<P::AddSheet>(patch.value) && patch_sheet_name(patch).empty()) return false;
  return std::visit(
      [](const auto& op) {
        using T = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<T, P::SetCell>) {
          return op.row <= kMaxRow && op.column <= kMaxColumn;
        } else if constexpr (std::is_same_v<T, P::InsertRows> || std::is_same_v<T, P::DeleteRows> ||
                             std::is_same_v<T, P::InsertColumns> || std::is_same_v<T, P::DeleteColumns>) {
          return line_edit_within(op.index, op.count);
        } else if constexpr (std::is_same_v<T, P::ResizeRow>) {
          return op.index <= kMaxRow && size_within(op.size, kMaxRowPixels);
        } else if constexpr (std::is_same_v<T, P::ResizeColumn>) {
          return op.index <= kMaxColumn && size_within(op.size, kMaxColumnPixels);
        } else if constexpr (std::is_same_v<T, P::AddSheet>) {
          return !text::trim_white_space(op.name).empty();
        } else {
          return true;
        }
      },
      patch.value);
}

}  // namespace

std::optional<AppError> make_spreadsheet_conflict_error(std::string_view content, std::string_view expected_hash) {
  if (text::sha256_hex(content) == expected_hash) return std::nullopt;
  return validation_error(
      "A planilha foi alterada fora do Quorvalent. Reabra o arquivo antes de salvar para não sobrescrever mudanças "
      "recentes.");
}

void check_spreadsheet_batch(const SpreadsheetPatches& patches) {
  if (patches.empty()) throw validation_error("Não há células alteradas para salvar.");
  if (patches.size() > kMaxSpreadsheetPatches) throw validation_error("Há alterações demais para salvar de uma vez.");
  for (const SpreadsheetPatch& patch : patches) {
    if (!within_limits(patch)) {
      throw validation_error("Uma das células alteradas está fora dos limites da grade editável.");
    }
  }
}

SpreadsheetSave save_spreadsheet_changes(std::string_view path, std::string content, std::string_view expected_hash,
                                         const SpreadsheetPatches& patches) {
  if (auto conflict = make_spreadsheet_conflict_error(content, expected_hash)) throw std::move(*conflict);
  check_spreadsheet_batch(patches);
  const std::string extension = spreadsheet_extension(path);
  SpreadsheetSave out;
  if (extension == "xlsx") {
    // Whether the package loads as a workbook is a reading of it as long as
    // the read-back's for a large first sheet: it runs beside the edits and
    // the read-back, and its failure is still the one reported first.
    std::exception_ptr opening;
    NamedThread check("qv-xlsx-check", [&] {
      try {
        check_xlsx_opens_for_edit(content);
      } catch (...) {
        opening = std::current_exception();
      }
    });
    std::exception_ptr failure;
    try {
      out.content = apply_checked_spreadsheet_patches(content, patches);
      out.view = read_spreadsheet(path, out.content);
    } catch (...) {
      failure = std::current_exception();
    }
    check.join();
    if (opening) std::rethrow_exception(opening);
    if (failure) std::rethrow_exception(failure);
    return out;
  }
  if (extension == "csv" || extension == "tsv") {
    out.content = write_delimited_spreadsheet(content, extension == "csv" ? ',' : '\t', patches);
  } else {
    throw validation_error(
        "Este formato pode ser visualizado, mas não possui gravação segura. Edite em XLSX, XLSM, CSV ou TSV.");
  }
  content.clear();
  content.shrink_to_fit();
  out.view = read_spreadsheet(path, out.content);
  return out;
}

}  // namespace qv

#include "spreadsheet/write/delimited_writer.h"

#include <vector>

#include "errors/app_error.h"
#include "spreadsheet/read/delimited.h"

namespace qv {
namespace {

constexpr std::string_view kValuesOnly =
    "CSV/TSV permite salvar somente valores; estilos, fórmulas e estrutura exigem XLSX.";
constexpr std::string_view kSheetName = "Planilha";

struct DelimitedCellEdit {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::string text;
};

std::string text_of(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

bool needs_quotes(std::string_view field, char delimiter) {
  for (const char c : field) {
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

void append_delimited_row(std::string& out, const std::vector<std::string>& fields, char delimiter) {
  bool empty = true;
  for (const std::string& field : fields) empty = empty && field.empty();
  if (empty && fields.size() <= 1) {
    out += "\"\"\n";
    return;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += delimiter;
    const std::string& field = fields[i];
    if (!needs_quotes(field, delimiter)) {
      out += field;
      continue;
    }
    out += '"';
    for (const char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

std::string write_delimited_spreadsheet(std::string_view bytes, char delimiter, const SpreadsheetPatches& patches) {
  std::vector<DelimitedCellEdit> edits;
  edits.reserve(patches.size());
  for (const SpreadsheetPatch& patch : patches) {
    const auto* set = std::get_if<SpreadsheetPatch::SetCell>(&patch.value);
    if (set == nullptr || set->sheet_name != kSheetName || set->cell == nullptr || set->cell->formula ||
        set->cell->style) {
      throw validation_error(kValuesOnly);
    }
    edits.push_back({set->row, set->column, text_of(set->cell->value)});
  }

  const char chosen = choose_delimiter(bytes, delimiter);
  std::vector<std::vector<std::string>> rows;
  if (auto failure = read_delimited_records(
          bytes, chosen, [&](std::vector<std::string>& record) { rows.push_back(std::move(record)); })) {
    throw validation_error("Não foi possível editar a planilha delimitada: " + *failure);
  }

  for (DelimitedCellEdit& edit : edits) {
    if (edit.row >= rows.size()) throw validation_error("A linha editada não existe mais na planilha.");
    std::vector<std::string>& row = rows[edit.row];
    if (row.size() <= edit.column) row.resize(edit.column + 1);
    row[edit.column] = std::move(edit.text);
  }

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8 + 64);
  for (const auto& row : rows) append_delimited_row(out, row, chosen);
  return out;
}

}  // namespace qv

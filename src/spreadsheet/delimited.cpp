#include "spreadsheet/delimited.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "errors/app_error.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

class RecordReader {
 public:
  RecordReader(std::string_view bytes, char delimiter) : bytes_(bytes), delimiter_(delimiter) {
    if (bytes_.substr(0, kByteOrderMark.size()) == kByteOrderMark) position_ = kByteOrderMark.size();
  }

  // The next record into `fields`; false at the end of the input.
  bool next(std::vector<std::string>& fields) {
    fields.clear();
    // Entirely empty lines are no record.
    while (position_ < bytes_.size() && (bytes_[position_] == '\n' || bytes_[position_] == '\r')) ++position_;
    if (position_ >= bytes_.size()) return false;
    ++line_;
    std::string field;
    bool quoted = false;
    bool started = false;  // the field has a byte or an opening quote
    while (position_ < bytes_.size()) {
      const char c = bytes_[position_++];
      if (quoted) {
        if (c == '"') {
          if (position_ < bytes_.size() && bytes_[position_] == '"') {
            field.push_back('"');
            ++position_;
          } else {
            quoted = false;
          }
        } else {
          if (c == '\n') ++line_;
          field.push_back(c);
        }
      } else if (c == delimiter_) {
        fields.push_back(std::move(field));
        field.clear();
        started = false;
      } else if (c == '\n' || c == '\r') {
        if (c == '\r' && position_ < bytes_.size() && bytes_[position_] == '\n') ++position_;
        break;
      } else if (c == '"' && !started) {
        // A quote opens a quoted section only at the start of a field; text
        // after the closing quote, quotes included, is kept as it is.
        quoted = true;
        started = true;
      } else {
        field.push_back(c);
        started = true;
      }
    }
    fields.push_back(std::move(field));
    return true;
  }

  std::size_t line() const { return line_; }

 private:
  std::string_view bytes_;
  char delimiter_;
  std::size_t position_ = 0;
  std::size_t line_ = 0;
};

}  // namespace

char choose_delimiter(std::string_view bytes, char delimiter) {
  if (delimiter != ',') return delimiter;
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.empty()) return ',';
  const auto commas = std::count(line.begin(), line.end(), ',');
  const auto semicolons = std::count(line.begin(), line.end(), ';');
  return semicolons > commas ? ';' : ',';
}

std::optional<std::string> read_delimited_records(std::string_view bytes, char delimiter,
                                                  const std::function<void(std::vector<std::string>&)>& on_record) {
  RecordReader reader(bytes, delimiter);
  std::vector<std::string> fields;
  std::size_t record = 0;
  while (reader.next(fields)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!text::is_valid_utf8(fields[i])) {
        return fmt::format("UTF-8 inválido no registro {} (linha {}), campo {}", record + 1, reader.line(), i + 1);
      }
    }
    on_record(fields);
    ++record;
  }
  return std::nullopt;
}

SpreadsheetWorkbook read_delimited_spreadsheet(std::string_view bytes, char delimiter) {
  SpreadsheetSheet sheet;
  sheet.id = "sheet-1";
  sheet.name = "Planilha";
  const auto failure =
      read_delimited_records(bytes, choose_delimiter(bytes, delimiter), [&](std::vector<std::string>& fields) {
        ++sheet.row_count;
        sheet.column_count = std::max<std::uint64_t>(sheet.column_count, fields.size());
        if (sheet.rows.size() >= kDelimitedShownRows) {
          sheet.truncated = true;
          return;
        }
        if (fields.size() > kDelimitedShownFields) {
          sheet.truncated = true;
          fields.resize(kDelimitedShownFields);
        }
        sheet.rows.push_back(std::move(fields));
      });
  if (failure) {
    throw new_app_error(AppErrorKind::Validation, "Não foi possível ler a planilha delimitada: " + *failure);
  }
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
      const std::string& text = sheet.rows[r][c];
      if (text.empty()) continue;
      sheet.cells.emplace(spreadsheet_cell_key(r, c), SpreadsheetCell{Json(text), "string", std::nullopt, Json(text),
                                                                      std::nullopt});
    }
  }
  SpreadsheetWorkbook workbook;
  workbook.truncated = sheet.truncated;
  workbook.sheets.push_back(std::move(sheet));
  return workbook;
}

}  // namespace qv

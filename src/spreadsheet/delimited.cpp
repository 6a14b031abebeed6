#include "spreadsheet/delimited.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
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

  // Steps over the next record without building its texts: returns its
  // number of fields, or 0 at the end of the input. `utf8` tells whether the
  // record's bytes are valid UTF-8; as delimiters, quotes and line ends are
  // ASCII, that holds exactly when every field text of the record is valid.
  // Quotes, line ends and the line number follow `next` byte for byte.
  std::size_t skip(bool& utf8) {
    while (position_ < bytes_.size() && (bytes_[position_] == '\n' || bytes_[position_] == '\r')) ++position_;
    if (position_ >= bytes_.size()) return 0;
    ++line_;
    const char* const begin = bytes_.data();
    const char* const end = begin + bytes_.size();
    const char* const record = begin + position_;
    const char* p = record;
    const char* record_end = end;
    std::size_t fields = 1;
    for (;;) {
      // At the start of a field: a quote opens a quoted section that runs to
      // the next single quote, or to the end of the input.
      if (p < end && *p == '"') {
        ++p;
        for (;;) {
          const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          const char* const stop = quote != nullptr ? quote : end;
          line_ += static_cast<std::size_t>(std::count(p, stop, '\n'));
          if (quote == nullptr) {
            p = end;
            break;
          }
          p = quote + 1;
          if (p < end && *p == '"') {
            ++p;
            continue;
          }
          break;
        }
      }
      // The rest of the field, quotes included, runs to a delimiter or a line end.
      p = find_field_end(p, end);
      if (p == end) break;
      if (*p == delimiter_) {
        ++fields;
        ++p;
        continue;
      }
      record_end = p;
      if (*p++ == '\r' && p < end && *p == '\n') ++p;
      break;
    }
    utf8 = text::is_valid_utf8(std::string_view(record, static_cast<std::size_t>(record_end - record)));
    position_ = static_cast<std::size_t>(p - begin);
    return fields;
  }

  // Where the reader stands, to read a record again with `next`.
  struct Mark {
    std::size_t position, line;
  };
  Mark mark() const { return {position_, line_}; }
  void rewind(Mark m) {
    position_ = m.position;
    line_ = m.line;
  }

  std::size_t line() const { return line_; }

 private:
  // The first delimiter, CR or LF in [p, end), or end; eight bytes a word.
  const char* find_field_end(const char* p, const char* end) const {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t delimiters = kOnes * static_cast<unsigned char>(delimiter_);
      const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        // The lowest flagged byte is exact; flags above it may be borrows.
        const std::uint64_t hits =
            zero_byte(word ^ delimiters) | zero_byte(word ^ (kOnes * '\r')) | zero_byte(word ^ (kOnes * '\n'));
        if (hits != 0) return p + std::countr_zero(hits) / 8;
        p += 8;
      }
    }
    while (p < end && *p != delimiter_ && *p != '\r' && *p != '\n') ++p;
    return p;
  }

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

namespace {

std::string invalid_record_text(std::size_t record, std::size_t line, std::size_t field) {
  return fmt::format("UTF-8 inválido no registro {} (linha {}), campo {}", record + 1, line, field + 1);
}

// The first `kept` records go to `on_record` with their texts; the later ones
// only to `on_skipped` with their number of fields, their texts never built.
std::optional<std::string> read_records(std::string_view bytes, char delimiter, std::size_t kept,
                                        const std::function<void(std::vector<std::string>&)>& on_record,
                                        const std::function<void(std::size_t)>& on_skipped) {
  RecordReader reader(bytes, delimiter);
  std::vector<std::string> fields;
  std::size_t record = 0;
  for (;; ++record) {
    if (record >= kept) {
      const RecordReader::Mark mark = reader.mark();
      bool utf8 = true;
      const std::size_t count = reader.skip(utf8);
      if (count == 0) break;
      if (utf8) {
        on_skipped(count);
        continue;
      }
      // Read the bad record again in full to name its field.
      reader.rewind(mark);
    }
    if (!reader.next(fields)) break;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!text::is_valid_utf8(fields[i])) return invalid_record_text(record, reader.line(), i);
    }
    if (record >= kept) {
      on_skipped(fields.size());
    } else {
      on_record(fields);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_delimited_records(std::string_view bytes, char delimiter,
                                                  const std::function<void(std::vector<std::string>&)>& on_record) {
  return read_records(bytes, delimiter, SIZE_MAX, on_record, [](std::size_t) {});
}

SpreadsheetWorkbook read_delimited_spreadsheet(std::string_view bytes, char delimiter) {
  SpreadsheetSheet sheet;
  sheet.id = "sheet-1";
  sheet.name = "Planilha";
  // Records past the shown rows only count for the extent and are checked
  // for UTF-8; their texts are never built.
  const auto failure = read_records(
      bytes, choose_delimiter(bytes, delimiter), kDelimitedShownRows,
      [&](std::vector<std::string>& fields) {
        ++sheet.row_count;
        sheet.column_count = std::max<std::uint64_t>(sheet.column_count, fields.size());
        if (fields.size() > kDelimitedShownFields) {
          sheet.truncated = true;
          fields.resize(kDelimitedShownFields);
        }
        sheet.rows.push_back(std::move(fields));
      },
      [&](std::size_t fields) {
        ++sheet.row_count;
        sheet.column_count = std::max<std::uint64_t>(sheet.column_count, fields);
        sheet.truncated = true;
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

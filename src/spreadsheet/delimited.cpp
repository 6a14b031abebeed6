#include "spreadsheet/delimited.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "errors/app_error.h"
#include "text/digest.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes a reader works through: the whole input at once, or a window
// that a source refills as the reader moves on. Every byte that arrives from
// a source is hashed as it arrives, so the hash is of exactly the bytes read.
class RecordWindow {
 public:
  explicit RecordWindow(std::string_view whole) : bytes_(whole), final_(true) {}
  RecordWindow(const DelimitedByteSource& source, text::Sha256Hasher& hasher, std::size_t size)
      : source_(&source), hasher_(&hasher), buffer_(std::max<std::size_t>(size, 2), '\0') {}

  std::string_view bytes() const { return bytes_; }
  // No byte beyond bytes() will come.
  bool final() const { return final_; }

  // Drops the bytes before `keep` and fills the window from the source, or
  // up to the source's end, which makes it final. The bytes kept take at
  // most half the window (it doubles otherwise), so a record read again
  // from its start after a refill costs no more than the bytes that came:
  // a long record is read in linear time.
  void refill(std::size_t keep) {
    if (final_) return;
    const std::size_t kept = bytes_.size() - keep;
    if (keep > 0) std::memmove(buffer_.data(), buffer_.data() + keep, kept);
    if (2 * kept > buffer_.size()) buffer_.resize(2 * buffer_.size());
    std::size_t filled = kept;
    while (filled < buffer_.size()) {
      const std::size_t got = (*source_)(buffer_.data() + filled, buffer_.size() - filled);
      if (got == 0) {
        final_ = true;
        break;
      }
      hasher_->update(std::string_view(buffer_.data() + filled, got));
      filled += got;
    }
    bytes_ = std::string_view(buffer_.data(), filled);
  }

  // Reads the source to its end, hashing and dropping what comes.
  void drain() {
    while (!final_) refill(bytes_.size());
  }

 private:
  const DelimitedByteSource* source_ = nullptr;
  text::Sha256Hasher* hasher_ = nullptr;
  std::string buffer_;
  std::string_view bytes_;
  bool final_ = false;
};

class RecordReader {
 public:
  // What reading a record came to: a record, the end of the input, or the
  // end of the window in the middle of a record, which is then read again
  // from its start once the window holds more.
  enum class Step { Record, End, More };

  RecordReader(RecordWindow& window, char delimiter) : window_(window), delimiter_(delimiter) { reload(); }

  // Where the reader stands, to read a record again.
  struct Mark {
    std::size_t position, line;
  };
  Mark mark() const { return {position_, line_}; }
  void rewind(Mark m) {
    position_ = m.position;
    line_ = m.line;
  }
  // Back to `m` with the window refilled from there.
  void refill_from(Mark m) {
    window_.refill(m.position);
    reload();
    rewind({0, m.line});
  }

  // Drops a byte-order mark at the very start of the input; false while the
  // window is too short to tell.
  bool drop_byte_order_mark() {
    if (bytes_.size() < kByteOrderMark.size() && !final_) return false;
    if (bytes_.starts_with(kByteOrderMark)) position_ = kByteOrderMark.size();
    return true;
  }

  // The next record into `fields`. A record is complete only at its line end
  // or at the end of the input: one that meets the end of the window, in
  // whatever state (inside quotes, after a quote that may be doubled), is
  // More and read again from its start.
  Step next(std::vector<std::string>& fields) {
    fields.clear();
    if (!skip_empty_lines()) return final_ ? Step::End : Step::More;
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
        // A CR that ends the window may have its LF in the next one; that LF
        // then reads as an empty line, which is no record either way.
        if (c == '\r' && position_ < bytes_.size() && bytes_[position_] == '\n') ++position_;
        fields.push_back(std::move(field));
        return Step::Record;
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
    if (!final_) return Step::More;
    fields.push_back(std::move(field));
    return Step::Record;
  }

  // Steps over the next record without building its texts: `fields` gets its
  // number of fields. `utf8` tells whether the record's bytes are valid
  // UTF-8; as delimiters, quotes and line ends are ASCII, that holds exactly
  // when every field text of the record is valid. Quotes, line ends and the
  // line number follow `next` byte for byte.
  Step skip(std::size_t& fields, bool& utf8) {
    if (!skip_empty_lines()) return final_ ? Step::End : Step::More;
    ++line_;
    const char* const begin = bytes_.data();
    const char* const end = begin + bytes_.size();
    const char* const record = begin + position_;
    const char* p = record;
    const char* record_end = end;
    fields = 1;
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
      if (p == end) {
        if (!final_) return Step::More;
        break;
      }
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
    return Step::Record;
  }

  std::size_t line() const { return line_; }

 private:
  void reload() {
    bytes_ = window_.bytes();
    final_ = window_.final();
  }

  // Entirely empty lines are no record. False at the end of the window.
  bool skip_empty_lines() {
    while (position_ < bytes_.size() && (bytes_[position_] == '\n' || bytes_[position_] == '\r')) ++position_;
    return position_ < bytes_.size();
  }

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

  RecordWindow& window_;
  std::string_view bytes_;
  bool final_ = true;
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
std::optional<std::string> read_records(RecordWindow& window, char delimiter, std::size_t kept,
                                        const std::function<void(std::vector<std::string>&)>& on_record,
                                        const std::function<void(std::size_t)>& on_skipped) {
  RecordReader reader(window, delimiter);
  while (!reader.drop_byte_order_mark()) reader.refill_from(reader.mark());
  std::vector<std::string> fields;
  std::size_t record = 0;
  for (;;) {
    const RecordReader::Mark mark = reader.mark();
    if (record >= kept) {
      bool utf8 = true;
      std::size_t count = 0;
      const RecordReader::Step step = reader.skip(count, utf8);
      if (step == RecordReader::Step::More) {
        reader.refill_from(mark);
        continue;
      }
      if (step == RecordReader::Step::End) break;
      if (utf8) {
        on_skipped(count);
        ++record;
        continue;
      }
      // Read the bad record again in full to name its field.
      reader.rewind(mark);
    }
    const RecordReader::Step step = reader.next(fields);
    if (step == RecordReader::Step::More) {
      reader.refill_from(mark);
      continue;
    }
    if (step == RecordReader::Step::End) break;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!text::is_valid_utf8(fields[i])) return invalid_record_text(record, reader.line(), i);
    }
    if (record >= kept) {
      on_skipped(fields.size());
    } else {
      on_record(fields);
    }
    ++record;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_delimited_records(std::string_view bytes, char delimiter,
                                                  const std::function<void(std::vector<std::string>&)>& on_record) {
  RecordWindow window(bytes);
  return read_records(window, delimiter, SIZE_MAX, on_record, [](std::size_t) {});
}

namespace {

// The sheet of the records in `window`, whose bytes are enough to choose the
// delimiter; the failure text of a record that is not UTF-8 instead.
std::optional<std::string> read_sheet(RecordWindow& window, char delimiter, SpreadsheetWorkbook& workbook) {
  SpreadsheetSheet sheet;
  sheet.id = "sheet-1";
  sheet.name = "Planilha";
  // Records past the shown rows only count for the extent and are checked
  // for UTF-8; their texts are never built.
  const auto failure = read_records(
      window, choose_delimiter(window.bytes(), delimiter), kDelimitedShownRows,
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
  if (failure) return failure;
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
      const std::string& text = sheet.rows[r][c];
      if (text.empty()) continue;
      sheet.cells.emplace(spreadsheet_cell_key(r, c), SpreadsheetCell{Json(text), "string", std::nullopt, Json(text),
                                                                      std::nullopt});
    }
  }
  workbook.truncated = sheet.truncated;
  workbook.sheets.push_back(std::move(sheet));
  return std::nullopt;
}

[[noreturn]] void refuse_record(const std::string& failure) {
  throw new_app_error(AppErrorKind::Validation, "Não foi possível ler a planilha delimitada: " + failure);
}

}  // namespace

SpreadsheetWorkbook read_delimited_spreadsheet(std::string_view bytes, char delimiter) {
  RecordWindow window(bytes);
  SpreadsheetWorkbook workbook;
  if (const auto failure = read_sheet(window, delimiter, workbook)) refuse_record(*failure);
  return workbook;
}

StreamedDelimitedSheet read_streamed_delimited_spreadsheet(const DelimitedByteSource& source, char delimiter,
                                                           std::size_t window_bytes) {
  text::Sha256Hasher hasher;
  RecordWindow window(source, hasher, window_bytes);
  // The delimiter is chosen from the first line: the window holds it whole,
  // or the whole input when it has no LF.
  std::size_t searched = 0;
  for (;;) {
    const std::string_view bytes = window.bytes();
    if (bytes.find('\n', searched) != std::string_view::npos || window.final()) break;
    searched = bytes.size();
    window.refill(0);
  }
  StreamedDelimitedSheet out;
  const auto failure = read_sheet(window, delimiter, out.workbook);
  // The source's own failures (a read error, a file grown past its limit)
  // come before the content's, as when the bytes are read first.
  window.drain();
  if (failure) refuse_record(*failure);
  out.content_hash = hasher.finish_hex();
  return out;
}

}  // namespace qv

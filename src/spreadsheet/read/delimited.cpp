#include "spreadsheet/read/delimited.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "errors/app_error.h"
#include "text/cpu_features.h"
#include "text/digest.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The set bits of a word, inline: std::popcount is a library call where the
// build cannot count on the processor's own instruction.
int bit_count(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// The bytes a reader works through: the whole input at once, or a window
// that a source refills as the reader moves on. Every piece that arrives
// from a source goes to the hasher as it arrives, so the hash is of exactly
// the bytes read.
class RecordWindow {
 public:
  explicit RecordWindow(std::string_view whole) : bytes_(whole), final_(true) {}
  RecordWindow(const DelimitedByteSource& source, DelimitedHasher& hasher, std::size_t size)
      : source_(&source), hasher_(&hasher), buffer_(std::max<std::size_t>(size, 2), '\0') {}
  // No piece handed to the hasher is read once the buffer is gone.
  ~RecordWindow() {
    if (hasher_ != nullptr) hasher_->settle();
  }
  RecordWindow(const RecordWindow&) = delete;
  RecordWindow& operator=(const RecordWindow&) = delete;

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
    // The pieces handed out are hashed before their bytes move or change.
    hasher_->settle();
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
  DelimitedHasher* hasher_ = nullptr;
  std::string buffer_;
  std::string_view bytes_;
  bool final_ = false;
};

#if defined(__x86_64__)

struct BlockMasks {
  std::uint64_t quotes, delimiters, ends, feeds;
};

// The masks of 64 bytes, 32 at a time.
__attribute__((target("avx2"))) BlockMasks block_masks_avx2(const char* at, char delimiter) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i separator = _mm256_set1_epi8(delimiter);
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  BlockMasks masks{};
  for (unsigned k = 0; k < 64; k += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k));
    const __m256i feeds = _mm256_cmpeq_epi8(bytes, lf);
    const __m256i ends = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, cr), feeds);
    masks.quotes |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, quote)))} << k;
    masks.delimiters |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, separator)))}
                        << k;
    masks.ends |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(ends))} << k;
    masks.feeds |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(feeds))} << k;
  }
  return masks;
}
#endif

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
  // number of fields and `record_end` where its bytes end (before its line
  // end). As delimiters, quotes and line ends are ASCII, the record's field
  // texts are all valid UTF-8 exactly when the bytes from where the reader
  // stood to `record_end` are. Quotes, line ends and the line number follow
  // `next` byte for byte.
  Step skip(std::size_t& fields, std::size_t& record_end) {
    if (!skip_empty_lines()) return final_ ? Step::End : Step::More;
    ++line_;
    const std::size_t size = bytes_.size();
    std::size_t p = position_;
    fields = 1;
    bool field_start = true;
    for (;;) {
      // A quote at the start of a field opens a quoted section that runs to
      // the next single quote, or to the end of the input.
      if (field_start && p < size && bytes_[p] == '"') {
        ++p;
        for (;;) {
          const std::size_t quote = next_quote(p);
          if (quote == size) {
            p = size;
            break;
          }
          p = quote + 1;
          if (p < size && bytes_[p] == '"') {
            ++p;
            continue;
          }
          break;
        }
      }
      // Then the fields run unquoted, quotes inside them included, up to a
      // line end or a quote that opens a field.
      const std::size_t stop = next_stretch_end(p, fields);
      if (stop == size) {
        if (!final_) return Step::More;
        record_end = p = size;
        break;
      }
      if (bytes_[stop] == '"') {
        p = stop;
        field_start = true;
        continue;
      }
      record_end = stop;
      p = stop + 1;
      if (bytes_[stop] == '\r' && p < size && bytes_[p] == '\n') ++p;
      break;
    }
    position_ = p;
    return Step::Record;
  }

  // Whether the bytes from `from` to `to` are valid UTF-8.
  bool valid_utf8(std::size_t from, std::size_t to) const {
    return text::is_valid_utf8(bytes_.substr(from, to - from));
  }

  std::size_t line() const { return line_; }

 private:
  void reload() {
    bytes_ = window_.bytes();
    final_ = window_.final();
    block_ = Block{};
  }

  // Entirely empty lines are no record. False at the end of the window.
  bool skip_empty_lines() {
    while (position_ < bytes_.size() && (bytes_[position_] == '\n' || bytes_[position_] == '\r')) ++position_;
    return position_ < bytes_.size();
  }

  // Where the quotes, delimiters, line ends (CR or LF) and LFs lie among the
  // 64 bytes from `base`, and which quotes open a field (they follow a
  // delimiter): records past the shown rows are stepped over from one
  // field-opening quote or line end to the next, the delimiters between
  // counted at once.
  struct Block {
    std::size_t base = SIZE_MAX;
    std::uint64_t quotes = 0;
    std::uint64_t delimiters = 0;
    std::uint64_t ends = 0;
    std::uint64_t feeds = 0;
    std::uint64_t openings = 0;
  };
  static constexpr std::size_t kBlockBytes = 64;

  // Fewer bytes at the end of the window leave the bits past it clear.
  void load_block(std::size_t base) {
    Block block;
    block.base = base;
    const char* const at = bytes_.data() + base;
    const std::size_t count = std::min(kBlockBytes, bytes_.size() - base);
#if defined(__x86_64__)
    if (count == kBlockBytes && text::cpu_has_avx2()) {
      const BlockMasks masks = block_masks_avx2(at, delimiter_);
      block.quotes = masks.quotes;
      block.delimiters = masks.delimiters;
      block.ends = masks.ends;
      block.feeds = masks.feeds;
    } else if (count == kBlockBytes) {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i delimiter = _mm_set1_epi8(delimiter_);
      const __m128i cr = _mm_set1_epi8('\r');
      const __m128i lf = _mm_set1_epi8('\n');
      const auto bits = [](__m128i mask, std::size_t shift) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(mask))) << shift;
      };
      for (std::size_t k = 0; k < kBlockBytes; k += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k));
        const __m128i feeds = _mm_cmpeq_epi8(bytes, lf);
        block.quotes |= bits(_mm_cmpeq_epi8(bytes, quote), k);
        block.delimiters |= bits(_mm_cmpeq_epi8(bytes, delimiter), k);
        block.ends |= bits(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), feeds), k);
        block.feeds |= bits(feeds, k);
      }
    } else
#endif
    {
      for (std::size_t k = 0; k < count; ++k) {
        const char c = at[k];
        const std::uint64_t bit = std::uint64_t{1} << k;
        if (c == '"') block.quotes |= bit;
        if (c == delimiter_) block.delimiters |= bit;
        if (c == '\r' || c == '\n') block.ends |= bit;
        if (c == '\n') block.feeds |= bit;
      }
    }
    const std::uint64_t delimiter_before = base > 0 && bytes_[base - 1] == delimiter_ ? 1 : 0;
    block.openings = block.quotes & ((block.delimiters << 1) | delimiter_before);
    block_ = block;
  }

  void reach(std::size_t from) {
    if (from < block_.base || from - block_.base >= kBlockBytes) load_block(from);
  }

  // The first line end, or quote that opens a field, after `from` (which
  // stands in an unquoted stretch: no quote at `from` opens one), or the
  // window's end; `fields` counts the delimiters on the way.
  std::size_t next_stretch_end(std::size_t from, std::size_t& fields) {
    while (from < bytes_.size()) {
      reach(from);
      const unsigned shift = static_cast<unsigned>(from - block_.base);
      const std::uint64_t delimiters = block_.delimiters >> shift;
      const std::uint64_t ahead = (block_.ends | block_.openings) >> shift;
      if (ahead != 0) {
        const int at = std::countr_zero(ahead);
        const std::uint64_t passed = delimiters & ((std::uint64_t{1} << at) - 1);
        if (passed != 0) fields += static_cast<std::size_t>(bit_count(passed));
        return from + static_cast<std::size_t>(at);
      }
      if (delimiters != 0) fields += static_cast<std::size_t>(bit_count(delimiters));
      from = block_.base + kBlockBytes;
    }
    return bytes_.size();
  }

  // The first quote at or after `from`, or the window's end; the LFs passed
  // on the way count as lines.
  std::size_t next_quote(std::size_t from) {
    while (from < bytes_.size()) {
      reach(from);
      const unsigned shift = static_cast<unsigned>(from - block_.base);
      const std::uint64_t ahead = block_.quotes >> shift;
      const std::uint64_t feeds = block_.feeds >> shift;
      if (ahead != 0) {
        const int at = std::countr_zero(ahead);
        if (feeds != 0) line_ += static_cast<std::size_t>(bit_count(feeds & ((std::uint64_t{1} << at) - 1)));
        return from + static_cast<std::size_t>(at);
      }
      if (feeds != 0) line_ += static_cast<std::size_t>(bit_count(feeds));
      from = block_.base + kBlockBytes;
    }
    return bytes_.size();
  }

  RecordWindow& window_;
  std::string_view bytes_;
  Block block_;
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
// Those are stepped over in runs, each run's bytes checked for UTF-8 at once
// (the bytes between records are ASCII, so they are valid exactly when every
// record is); a run that is not goes again record by record to name the
// first bad one.
std::optional<std::string> read_records(RecordWindow& window, char delimiter, std::size_t kept,
                                        const std::function<void(std::vector<std::string>&)>& on_record,
                                        const std::function<void(std::size_t)>& on_skipped) {
  RecordReader reader(window, delimiter);
  while (!reader.drop_byte_order_mark()) reader.refill_from(reader.mark());
  std::vector<std::string> fields;
  std::size_t record = 0;
  // The run of stepped-over records not yet checked: where it began, its
  // first record and what it counted.
  RecordReader::Mark run = reader.mark();
  std::size_t run_record = 0;
  std::vector<std::size_t> run_fields;
  bool one_by_one = false;  // after a run that was not UTF-8
  // Checks the run up to `to`; false when it is not valid and the reader went
  // back to its start.
  const auto close_run = [&](std::size_t to) {
    if (run_fields.empty()) return true;
    if (!reader.valid_utf8(run.position, to)) {
      reader.rewind(run);
      record = run_record;
      run_fields.clear();
      one_by_one = true;
      return false;
    }
    for (const std::size_t count : run_fields) on_skipped(count);
    run_fields.clear();
    return true;
  };
  for (;;) {
    const RecordReader::Mark mark = reader.mark();
    if (record >= kept && !one_by_one) {
      if (run_fields.empty()) {
        run = mark;
        run_record = record;
      }
      std::size_t count = 0;
      std::size_t record_end = 0;
      const RecordReader::Step step = reader.skip(count, record_end);
      if (step == RecordReader::Step::Record) {
        run_fields.push_back(count);
        ++record;
        continue;
      }
      // The run ends where this record began.
      if (!close_run(mark.position)) continue;
      if (step == RecordReader::Step::End) break;
      reader.refill_from(mark);
      continue;
    }
    if (record >= kept) {
      std::size_t count = 0;
      std::size_t record_end = 0;
      const RecordReader::Step step = reader.skip(count, record_end);
      if (step == RecordReader::Step::More) {
        reader.refill_from(mark);
        continue;
      }
      if (step == RecordReader::Step::End) break;
      if (reader.valid_utf8(mark.position, record_end)) {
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

namespace {

// Hashes each piece as it arrives.
class HashInPlace : public DelimitedHasher {
 public:
  void update(std::string_view piece) override { hasher_.update(piece); }
  void settle() override {}
  std::string finish_hex() override { return hasher_.finish_hex(); }

 private:
  text::Sha256Hasher hasher_;
};

}  // namespace

StreamedDelimitedSheet read_streamed_delimited_spreadsheet(const DelimitedByteSource& source, char delimiter,
                                                           std::size_t window_bytes) {
  HashInPlace hasher;
  return read_streamed_delimited_spreadsheet(source, delimiter, hasher, window_bytes);
}

StreamedDelimitedSheet read_streamed_delimited_spreadsheet(const DelimitedByteSource& source, char delimiter,
                                                           DelimitedHasher& hasher, std::size_t window_bytes) {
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
  hasher.settle();
  out.content_hash = hasher.finish_hex();
  return out;
}

}  // namespace qv

// CSV and TSV files as one sheet of text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/model/workbook.h"

namespace qv {

inline constexpr std::size_t kDelimitedShownRows = 1000;
inline constexpr std::size_t kDelimitedShownFields = 100;

// With the comma, a first line (the bytes before the first LF) holding more
// semicolons than commas chooses the semicolon; any other delimiter is kept.
char choose_delimiter(std::string_view bytes, char delimiter);

// Reads the records of `bytes` in the dialect of CSV/TSV files: RFC 4180
// quoting with "" inside quotes, CR, LF or CR LF ending a record, entirely
// empty lines skipped, a leading UTF-8 byte-order mark dropped, ragged rows
// and untrimmed fields. `on_record` sees each record's fields; a record that
// is not UTF-8 stops the reading and the reader's own text is returned.
std::optional<std::string> read_delimited_records(std::string_view bytes, char delimiter,
                                                  const std::function<void(std::vector<std::string>&)>& on_record);

// The one-sheet view of a CSV/TSV file ("Planilha"), at most 1,000 records of
// 100 fields shown. Throws the validation AppError of a record that is not
// UTF-8.
SpreadsheetWorkbook read_delimited_spreadsheet(std::string_view bytes, char delimiter);

// A file's bytes in order as a reader pulls them: up to `room` bytes into
// `into`, 0 at the end. It throws its own failures.
using DelimitedByteSource = std::function<std::size_t(char* into, std::size_t room)>;

struct StreamedDelimitedSheet {
  SpreadsheetWorkbook workbook;
  std::string content_hash;  // SHA-256 of the bytes, lower-case hexadecimal
};

// What a streamed file is read through: small enough to stay in the
// processor's cache, large enough that a refill is rare.
inline constexpr std::size_t kDelimitedWindowBytes = 256 * 1024;

// Takes the SHA-256 of the bytes a streamed read passes through its window:
// `update` gets each piece as it arrives, and before the window writes over
// pieces it handed out it calls `settle`, which returns once they are all
// hashed. One that hashes on another thread does so while the reader parses.
class DelimitedHasher {
 public:
  virtual ~DelimitedHasher() = default;
  virtual void update(std::string_view piece) = 0;
  virtual void settle() = 0;
  // After the last piece: the digest as 64 lower-case hexadecimal digits.
  virtual std::string finish_hex() = 0;
};

// read_delimited_spreadsheet over bytes pulled from `source` through a window
// of `window_bytes` that grows only for a longer record (or first line),
// each piece hashed as it arrives: the file is read once and never held
// whole. The source's failures come first: after a record that is not UTF-8
// the rest is still read, then that record's AppError is thrown.
StreamedDelimitedSheet read_streamed_delimited_spreadsheet(const DelimitedByteSource& source, char delimiter,
                                                           std::size_t window_bytes = kDelimitedWindowBytes);
// The same with the hash taken by `hasher`.
StreamedDelimitedSheet read_streamed_delimited_spreadsheet(const DelimitedByteSource& source, char delimiter,
                                                           DelimitedHasher& hasher,
                                                           std::size_t window_bytes = kDelimitedWindowBytes);

}  // namespace qv

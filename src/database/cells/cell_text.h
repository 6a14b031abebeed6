// What the grid shows of one database value: a text of bounded length (the
// whole value kept apart when it is cut), a short preview of binary values,
// or a fixed mark for values no reading accepts; and the text forms numbers,
// dates, times and JSON are shown in, the same for every engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t kCellTextLimit = 16384;  // characters
inline constexpr std::string_view kCellTruncationMark = "… (valor truncado)";
inline constexpr std::string_view kUnsupportedCellMark = "(tipo não suportado)";
inline constexpr std::size_t kBinaryPreviewBytes = 32;

struct DecodedCell {
  // What the grid shows; none for SQL NULL.
  std::optional<std::string> display;
  // The whole value, kept behind a handle; none when the display is all of it.
  std::optional<std::string> full;
  // The whole value to keep where it lies (a driver's row), when the cell
  // was made from there: copied only once the store has room for it.
  std::optional<std::string_view> full_view;
  bool binary = false;
};

// A whole value is kept only while cell_value_keepable allows it; a longer
// one is dropped once its display is taken.
DecodedCell truncate_cell_text(std::optional<std::string> text);
DecodedCell make_binary_cell(std::optional<std::string> bytes);
// The same from a value where it lies (a driver's row): only the display is
// copied out; the whole value, when it is kept, is left as `full_view`.
DecodedCell truncate_cell_view(std::string_view text);
DecodedCell make_binary_cell_view(std::string_view bytes);
// How many first bytes of a value too long to keep are enough to show it:
// the characters of a cut text, at four bytes at most each, and one more.
inline constexpr std::size_t kCellHeadBytes = kCellTextLimit * 4 + 4;
// The cell of a value too long to keep, from its first kCellHeadBytes bytes
// alone: what the grid shows of it, and no whole value.
DecodedCell head_cell(std::string_view head, bool binary);
DecodedCell make_unsupported_cell();

// Shortest digits that read back to the same value at its own precision,
// never with an exponent; "NaN", "inf", "-inf", "-0".
std::string float_cell_text(double value);
std::string float_cell_text(float value);
// The same text appended to `out`: only ASCII letters, digits, "-" and ".".
void append_float_cell_text(std::string& out, double value);
// The same for a value a server wrote as text ("7500.25", "1e+20", "NaN"),
// of single precision when `single`. A text already in that form is taken as
// it is rather than read and written again.
std::string float_text_cell_text(std::string_view text, bool single);

// An exact decimal as written by a server ("-12.50"), checked to fit a
// 96-bit scaled decimal with at most 28 fraction digits; its scale is kept.
// None when it does not fit (NaN, infinities, too many digits).
std::optional<std::string> decimal_cell_text(std::string_view text);

// Calendar values in the shared forms. Input is the ISO text a server sends
// ("2024-05-01", "13:45:00.25", "2024-05-01 13:45:00", with PostgreSQL's
// " BC" suffix and zone offsets); none when it is not one.
std::optional<std::string> date_cell_text(std::string_view text);
std::optional<std::string> time_cell_text(std::string_view text);
std::optional<std::string> timestamp_cell_text(std::string_view text);
// A timestamp with a zone offset ("+03", "-05:30"), or without one when
// `assume_utc`, shown as its UTC instant followed by " UTC".
std::optional<std::string> timestamptz_cell_text(std::string_view text, bool assume_utc);

// A JSON text written again compactly, object keys in byte order (the last of
// duplicate keys wins); none when it is not JSON.
std::optional<std::string> json_cell_text(std::string_view text);

}  // namespace qv

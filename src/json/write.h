// JSON writer with the serde layout: compact ({"a":1}) or pretty (two-space
// indent, ": " after keys, "[]" and "{}" for empty containers, no final
// newline). Only what JSON requires is escaped; floats are written in their
// shortest exact form ("22.0", "1e300"); non-finite floats as null. Invalid
// UTF-8 in a string is written as U+FFFD.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace qv::json {

std::string write_compact(const Json& value);
std::string write_pretty(const Json& value);
void append_compact(std::string& out, const Json& value);
// append_compact with room made first for the text as long as it is when
// nothing needs an escape: a value of many megabytes (an answer carrying a
// body) is written once into its place, not grown through copies. The extra
// walk over the value is not worth it for small ones.
void append_compact_sized(std::string& out, const Json& value);

// The compact text of a value as a list of pieces, to be written out one
// after the other: in a string of kLentStringBytes or more, each run of that
// many bytes between escapes is not copied into the text but lent from the
// value where it lies, so an answer carrying tens of megabytes (one file's
// base64, or thousands of result cells of a few kilobytes each) is never
// held twice. The value must outlive the pieces and stay unchanged.
class CompactPieces {
 public:
  static constexpr std::size_t kLentStringBytes = 8 * 1024;

  explicit CompactPieces(const Json& value);
  // In order; together they are write_compact(value).
  std::vector<std::string_view> pieces() const;

  // The same text as a run of parts, each handed to `sink` as soon as it
  // holds about `batch_bytes` (lent strings counted), the last one with
  // `last` set: a writer can send the first parts of an answer of many
  // megabytes while the rest is still being laid out. The pieces of all
  // parts, one after the other, are write_compact(value).
  static void in_batches(const Json& value, std::size_t batch_bytes,
                         const std::function<void(CompactPieces&& part, bool last)>& sink);
  // The same, each part after the first laid out in the buffer that
  // `spare_text` gives (its content dropped, its room kept): a writer that
  // hands back the text of the parts it has written (take_text) lays out an
  // answer of many megabytes in a few buffers, instead of faulting in fresh
  // memory for every part.
  static void in_batches(const Json& value, std::size_t batch_bytes,
                         const std::function<void(CompactPieces&& part, bool last)>& sink,
                         const std::function<std::string()>& spare_text);
  // The buffer the part's own text was laid out in, for another part; the
  // part holds nothing after.
  std::string take_text() &&;

 private:
  friend struct CompactBatcher;
  CompactPieces() = default;

  std::string text_;
  // Each lent string and the offset in text_ where it goes.
  std::vector<std::pair<std::size_t, std::string_view>> lent_;
};

// A value whose compact text is already laid out: `text` must be compact
// JSON as append_compact writes it, and the writers here put it out as it
// stands (a lent piece when it is long). An answer whose bulk is thousands
// of small values, a page of cells, is written straight into text this way
// instead of becoming a tree node per value, made, walked once to be written
// and freed. The pretty and sorted writers read it back first.
Json prewritten(std::string_view text);
// The same for a text laid out in a byte buffer, which the value takes over
// instead of copying: an answer of megabytes is held once.
Json prewritten(std::vector<std::uint8_t> text);
bool is_prewritten(const Json& value);
// `value` with every prewritten part read back into a tree, and bytes of
// base64_bytes as their text: for a reader that looks inside an answer
// instead of writing it out.
Json expand_prewritten(Json value);

// Bytes written as the JSON string of their base64 text. The value holds
// the bytes as they are and their text is laid out only as it is written:
// in parts by CompactPieces::in_batches, so an answer carrying a body of
// tens of megabytes never holds its text whole beside the bytes. Readers
// that look inside see that string (expand_prewritten).
Json base64_bytes(std::vector<std::uint8_t> bytes);
// The same for bytes the value only points at: they must stay where they
// are, unchanged, until the value and every copy of it have been written
// or dropped. For an answer whose bytes something else goes on reading
// while it goes out.
Json lent_base64_bytes(std::string_view bytes);
// Either form.
bool is_base64_bytes(const Json& value);
// `value` with the bytes of every lent part copied into it: for a holder
// that keeps an answer past the time its bytes were lent for.
Json take_lent_bytes(Json value);

// Shortest text that reads back as the same double, in the layout the serde
// reader shows it in messages: "22.0", "0.001", "1e-7", "1.8446744073709552e19".
std::string format_float(double value);
// The same text appended to `out`.
void append_float(std::string& out, double value);

// Appends a JSON string literal (with quotes).
void append_quoted(std::string& out, std::string_view text);

// True when the text is its own JSON string content: printable ASCII without
// a quote or a backslash, so append_quoted only adds the quotes.
bool needs_no_escape(std::string_view text);

}  // namespace qv::json

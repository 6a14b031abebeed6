// Reading a record straight from JSON text, without a tree in between: the
// text's tokens are taken one after the other into the record's members
// (json::read_text). For documents of megabytes, such as a store file read
// at start-up, where building the tree and then copying every string out of
// it costs more than the reading itself.
//
// The direct way takes only the plain forms that stored files are written
// in: records as objects with each key once, enumerations as their names.
// Anything else (a repeated key, the array form of a record, a value of the
// wrong kind, any syntax fault) stops it, and the whole text is read again
// the tree way (decode_text), which yields the same record or refuses the
// text in the reader's own words and places. So both ways accept exactly
// the same texts with the same results; only the time differs.
//
// A codec joins in with a static `read(DirectReader&)`; one without is read
// through a tree of the value alone (its codec's decode), which suits small
// values of forms of their own (internally tagged variants, say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/decode.h"

namespace qv::json {

class DirectReader {
 public:
  // Starts work on a thread of its own and gives back what waits for its
  // end: a reader given one reads the long lists of a record whose fields
  // say so (kReadBeside) there, while it reads on past them. `bytes` is the
  // length of the text the work reads.
  using Beside = std::function<std::function<void()>(std::function<void()> work, std::size_t bytes)>;

  explicit DirectReader(std::string_view text, Beside beside = {});
  // Waits for what it started beside.
  ~DirectReader();
  DirectReader(const DirectReader&) = delete;
  DirectReader& operator=(const DirectReader&) = delete;

  // The first byte of the next value, after blanks; -1 at the end.
  int peek();
  bool read_bool();
  // True (and the null read) when the next value is null.
  bool read_null();
  // The next value, a string, into `out` (its former content replaced).
  void read_string(std::string& out);
  // The next value, an integer written without fraction or exponent.
  std::uint64_t read_unsigned();
  std::int64_t read_signed();

  // An object: begin_object, then next_member until it is false; each true
  // one leaves the reader at the member's value, which the caller reads or
  // skips. The key stays valid until the next call of next_member.
  void begin_object();
  bool next_member(std::string_view& key);
  // An array: begin_array, then next_element until it is false.
  void begin_array();
  bool next_element();

  // Has `read` take the next value, with a reader of its own, on a thread
  // beside, and stands after that value; false (nothing read) when this
  // reader has no thread to give. The value's own reader checks it: here it
  // is only skipped over.
  bool read_beside(std::function<void(DirectReader&)> read);
  // Waits for what read_beside started; NotDirect when any of it stopped.
  void finish_beside();

  // A long object read in two parts, right after begin_object: `rest` takes
  // the members from one near the middle of the text left on, with a reader
  // of its own on a thread beside, while this reader goes on with the ones
  // before; false (nothing started) when there is no thread to give or no
  // place to split at. The place is only a guess (a member's comma, its line
  // indented as the first member's): next_member is false once this reader
  // stands at it after a member, and then split_taken() tells that `rest`
  // read from there to the object's end, where this reader now stands. A
  // guess this reader's own reading does not meet at that level is given up:
  // next_member goes on to the object's end and split_taken() is false.
  bool split_object(std::function<void(DirectReader&)> rest);
  // After next_member ended a split object: whether `rest` read its members
  // from the place on (waited for); NotDirect when it stopped there.
  bool split_taken();

  // The next value, read whole (strictly) and dropped.
  void skip_value();
  // The next value as a tree; NotDirect when it repeats a key.
  Json read_tree();
  // Only blanks are left.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The value of the text read the direct way; none when the text is not in
// the forms that way takes, or not valid at all.
template <class T>
std::optional<T> read_direct(std::string_view text, DirectReader::Beside beside = {}) {
  try {
    DirectReader reader(text, std::move(beside));
    T value = read_via<Codec<T>>(reader);
    reader.finish();
    return value;
  } catch (const NotDirect&) {
  } catch (const Error&) {
  }
  return std::nullopt;
}

// decode_text<T>, the direct way where the text allows it.
template <class T>
T read_text(std::string_view text, DirectReader::Beside beside = {}) {
  if (std::optional<T> value = read_direct<T>(text, std::move(beside))) return std::move(*value);
  return decode_text<T>(text);
}

}  // namespace qv::json

// Byte-level UTF-8 helpers that need no locale or ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// Length of the longest valid prefix.
std::size_t valid_utf8_prefix(std::string_view bytes);
// Decodes invalid sequences as U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t scalar);
// Number of Unicode scalar values in valid UTF-8.
std::size_t scalar_count(std::string_view utf8);
// The first `count` scalar values of valid UTF-8 (all of it when shorter).
std::string_view first_scalars(std::string_view utf8, std::size_t count);

// Whether the text holds a C0 control (U+0000 to U+001F), DEL or a C1
// control (U+0080 to U+009F).
bool has_control_character(std::string_view utf8);

// How many bytes at the end of `bytes` begin a UTF-8 sequence that is not
// complete yet (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view bytes);

// For output that arrives in pieces: puts `held` (the start of a character
// the previous piece ended with) in front of `bytes` and moves the start of a
// character still incomplete at the new end into `held`, so that a character
// cut by a read waits for its rest instead of becoming U+FFFD.
void hold_back_incomplete_utf8(std::string& bytes, std::string& held);

// Checks UTF-8 that arrives in pieces, a character cut between two pieces
// included, without holding more than that character's start.
class Utf8Validator {
 public:
  void add(std::string_view piece);
  // Whether everything added is strict UTF-8, ending on a whole character.
  bool valid() const { return valid_ && held_.empty(); }

 private:
  std::string held_;
  bool valid_ = true;
};

}  // namespace qv::text

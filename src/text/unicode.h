// Unicode-aware text operations on UTF-8, independent of the user's locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

// Full case mapping with the root locale's rules: a character may map to
// several ("ß" upper-cases to "SS", "İ" lower-cases to "i" + U+0307) and
// final sigma is honoured. Invalid UTF-8 bytes are copied through unchanged.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

// The Unicode White_Space property (the set Rust's char::is_whitespace uses).
bool is_white_space(char32_t c);

// `utf8` without leading and/or trailing White_Space characters. The result
// views the argument, so the argument must outlive it. Trimming stops at an
// invalid UTF-8 sequence.
std::string_view trim_white_space(std::string_view utf8);
std::string_view trim_start_white_space(std::string_view utf8);
std::string_view trim_end_white_space(std::string_view utf8);
// Empty or only White_Space.
inline bool is_blank(std::string_view utf8) { return trim_white_space(utf8).empty(); }

// The words of `utf8` split at runs of White_Space characters, no empty ones.
// The words view the argument.
std::vector<std::string_view> split_white_space(std::string_view utf8);

// Only "A" to "Z" lowered, every other byte kept: for protocol names (header
// names, keywords) that are case-insensitive in ASCII alone.
std::string ascii_lower(std::string_view text);

// The form under which two texts that read alike compare equal: NFKC case
// folding (fullwidth and compatibility letters, default-ignorable characters
// dropped), then the confusable skeleton (Cyrillic "а" reads as Latin "a"),
// lower-cased again. Deterministic; invalid UTF-8 becomes U+FFFD first.
std::string lookalike_fold(std::string_view utf8);

}  // namespace qv::text

#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// One word as a single token for a POSIX shell: the whole word inside
// apostrophes, each apostrophe of the word written as '\''. Every word is
// quoted, even one that would need nothing, so no character is ever special.
// Meant for command lines run by a remote POSIX shell, not by cmd.exe.
std::string shell_quote(std::string_view word);

// The same word as one token that a POSIX shell and fish both read as the
// word itself. Inside apostrophes fish takes \\ and \' as escapes where a
// POSIX shell keeps every byte, so each apostrophe and backslash stands
// outside them, in a form both read as that one character (\' and "\\").
std::string shell_and_fish_quote(std::string_view word);

}  // namespace qv::text

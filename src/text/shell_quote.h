#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// One word as a single token for a POSIX shell: the whole word inside
// apostrophes, each apostrophe of the word written as '\''. Every word is
// quoted, even one that would need nothing, so no character is ever special.
// Meant for command lines run by a remote POSIX shell, not by cmd.exe.
std::string shell_quote(std::string_view word);

}  // namespace qv::text

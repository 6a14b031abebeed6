#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// One word as a single token for a POSIX shell: the whole word inside
// apostrophes, each apostrophe of the word written as '\''. Every word is
// quoted, even one that would need nothing, so no character is ever special.
// Meant for command lines run by a remote POSIX shell, not by cmd.exe.
std::string shell_quote(std::string_view word);

// Bytes as words of a command line that every login shell a server may run
// reads alike (sh, bash, dash, zsh, fish, tcsh, csh, BusyBox sh), for a POSIX
// shell's `printf %b` to put back together: the line holds no quote, no line
// feed and nothing that any of them expands. Letters, digits and "/._,:+-"
// stand as they are; every other printable character stands behind a
// backslash, which each of those shells reads as that very character; every
// other byte (the line feed, tabs and other controls, the backslash itself,
// bytes past ASCII) is written as two backslashes, "0" and its three octal
// digits, which the shells read as "\0ooo" and %b turns back into the byte.
// A word of the line holds at most `word_limit` bytes (csh refuses words of
// some 8 KiB), never ending inside an escape; 0 keeps one word. Empty bytes
// give no word at all.
std::string login_shell_words(std::string_view bytes, std::size_t word_limit = 0);

}  // namespace qv::text

#include "text/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qv::text {
namespace {

TEST(ShellQuote, WrapsEveryWordInApostrophes) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", "''"},
      {"'", R"(''\''')"},
      {"it's", R"('it'\''s')"},
      {"a b", "'a b'"},
      {"plain", "'plain'"},
      {"line\nbreak", "'line\nbreak'"},
      {"''", R"(''\'''\''')"},
      {R"(\ $HOME `x` "q")", R"('\ $HOME `x` "q"')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
  }
}

// Runs `command` with /bin/sh -c and returns its standard output.
std::string run_shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(ShellQuote, ReachesAPosixShellAsOneLiteralArgument) {
  const std::vector<std::string> words = {
      "",
      "'",
      "it's",
      "'; echo injected; '",
      "$(id)",
      "`id`",
      "${HOME}",
      "$1 $@ $$",
      "a\nb\n",
      "\ttab and  blanks  ",
      R"(back\slash\\)",
      R"("double" \"quotes\")",
      "*?[a-z]~",
      "!!",
      "-n",
      "a;b|c&d>e<f",
      "olá, 日本語, 😀",
      "\xFF\xFE raw bytes",
  };
  for (const std::string& word : words) {
    // The second argument shows that the word neither vanished nor split.
    const std::string command = "printf '<%s>' " + shell_quote(word) + " " + shell_quote("end");
    EXPECT_EQ(run_shell(command), "<" + word + "><end>") << command;
  }
}

}  // namespace
}  // namespace qv::text

#include "text/shell_quote.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/services.h"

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

// Words a shell would take apart or read its own way.
const std::vector<std::string>& hostile_words() {
  static const std::vector<std::string> words = {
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
      "\\",
      "ends in \\",
      "\\'",
      "'\\''",
      "\\\\\\\"",
      "\\n\\t\\x41\\$HOME",
      "(echo sub) {a,b} %self",
  };
  return words;
}

TEST(ShellQuote, ReachesAPosixShellAsOneLiteralArgument) {
  for (const std::string& word : hostile_words()) {
    // The second argument shows that the word neither vanished nor split.
    const std::string command = "printf '<%s>' " + shell_quote(word) + " " + shell_quote("end");
    EXPECT_EQ(run_shell(command), "<" + word + "><end>") << command;
  }
}

// The same line, quoted for both, reaches fish and a POSIX shell as the same
// literal arguments: fish reads a backslash inside apostrophes its own way.
TEST(ShellQuote, ReachesFishAndAPosixShellAlike) {
  constexpr const char* kFish = "/usr/bin/fish";
  if (::access(kFish, X_OK) != 0) {
    if (test::running_in_ci()) FAIL() << "fish is not installed (scripts/install-deps --tests installs it)";
    GTEST_SKIP() << "fish is not installed";
  }
  for (const std::string& word : hostile_words()) {
    const std::string line = "printf '<%s>' " + shell_and_fish_quote(word) + " " + shell_and_fish_quote("end");
    EXPECT_EQ(run_shell(line), "<" + word + "><end>") << line;
    EXPECT_EQ(run_shell(std::string(kFish) + " --no-config -c " + shell_quote(line)), "<" + word + "><end>") << line;
  }
}

}  // namespace
}  // namespace qv::text

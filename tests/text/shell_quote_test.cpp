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

// The login shells a server may give an account, each run as the server
// runs it on a command line (-c), without its own start-up files.
struct LoginShell {
  const char* program;
  const char* before_c;  // an argument ahead of -c, or none
};
constexpr LoginShell kLoginShells[] = {
    {"/bin/bash", nullptr},         {"/bin/dash", nullptr},      {"/usr/bin/zsh", "-f"},
    {"/usr/bin/fish", "--no-config"}, {"/usr/bin/tcsh", "-f"},   {"/usr/bin/csh", "-f"},
    {"/bin/busybox", "sh"},
};

// Every one of those shells reads the words as the same arguments, which
// printf's %b puts back byte for byte: every byte value but NUL, words a
// shell would take apart, and words cut at a small limit (where an escape
// must never be split) or at one that lets csh read a long text (it refuses
// a word of some 8 KiB).
TEST(LoginShellWords, EveryLoginShellReadsThemAsTheBytes) {
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  std::vector<std::string> inputs = hostile_words();
  inputs.push_back(every_byte);
  inputs.push_back("a\nb\n\n" + std::string(40, '\\') + "\n");
  const std::string long_text = std::string(20000, 'x') + every_byte;
  for (const LoginShell& shell : kLoginShells) {
    if (::access(shell.program, X_OK) != 0) {
      if (test::running_in_ci()) ADD_FAILURE() << shell.program << " is not installed (scripts/install-deps --tests)";
      continue;
    }
    SCOPED_TRACE(shell.program);
    // What the shell's printf gives for the words.
    const auto printed = [&](const std::string& words) {
      std::string command = shell_quote(shell.program);
      if (shell.before_c) command += std::string(" ") + shell.before_c;
      return run_shell(command + " -c " + shell_quote("/usr/bin/printf %b " + words + "; /usr/bin/printf '<end>'"));
    };
    for (const std::string& input : inputs) {
      if (input.empty()) continue;
      for (const std::size_t limit : {std::size_t{0}, std::size_t{16}}) {
        const std::string words = login_shell_words(input, limit);
        EXPECT_EQ(printed(words), input + "<end>") << words;
      }
    }
    EXPECT_EQ(printed(login_shell_words(long_text, 1024)), long_text + "<end>");
  }
}

}  // namespace
}  // namespace qv::text

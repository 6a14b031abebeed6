// Output lines and the problems recognised in them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task_runner/output_lines.h"
#include "task_runner/problem_matcher.h"

namespace qv {
namespace {

std::vector<std::string> decoded(OutputLines& lines, std::string_view chunk) {
  std::vector<std::string> out;
  for (const std::string& line : lines.push(chunk)) out.push_back(decode_output_line(line));
  return out;
}

TEST(OutputLines, CutAtLineFeedsAndEvery16KiB) {
  {
    OutputLines lines;
    EXPECT_EQ(decoded(lines, "a\r\nb"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(lines.pending(), 1u);
    EXPECT_EQ(lines.finish(), "b");
  }
  {
    OutputLines lines;
    EXPECT_EQ(decoded(lines, "x\n\n"), (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(lines.pending(), 0u);
    EXPECT_EQ(lines.finish(), std::nullopt);
  }
  {
    OutputLines lines;
    const auto long_lines = decoded(lines, std::string(40000, 'z'));
    ASSERT_EQ(long_lines.size(), 2u);
    EXPECT_EQ(long_lines[0].size(), 16384u);
    EXPECT_EQ(lines.pending(), 7232u);
    EXPECT_EQ(decoded(lines, "\n"), (std::vector<std::string>{std::string(7232, 'z')}));
  }
  {
    // A line whose end arrives with it is whole, whatever its length; a
    // carriage return cut off from its line feed shows no empty text.
    OutputLines lines;
    EXPECT_EQ(decoded(lines, std::string(20000, 'y') + "\n"), (std::vector<std::string>{std::string(20000, 'y')}));
    EXPECT_EQ(decoded(lines, std::string(16383, 'w') + "\r"), (std::vector<std::string>{std::string(16383, 'w')}));
    EXPECT_EQ(decoded(lines, "\nend\r\r\n"), (std::vector<std::string>{"", "end"}));
  }
  {
    // A character cut by the 16 KiB limit shows as replacement characters; a
    // bad byte is replaced, not dropped.
    OutputLines lines;
    const auto cut = decoded(lines, std::string(16383, 'a') + "\xC3");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], std::string(16383, 'a') + "\xEF\xBF\xBD");
    EXPECT_EQ(decoded(lines, "\xA9\n"), (std::vector<std::string>{"\xEF\xBF\xBD"}));
  }
  EXPECT_EQ(decode_output_line("a\xFF" "b\r\r\n"), "a\xEF\xBF\xBD" "b");
}

TEST(ProblemMatcher, GenericAndTypescriptLines) {
  struct Case {
    const char* line;
    ProblemMatcherKind kind;
    const char* root;
    bool remote;
    std::optional<ProblemMatch> expected;
  };
  const auto match = [](std::string path, std::uint32_t line, std::uint32_t column,
                        std::optional<std::string> severity) {
    return std::optional<ProblemMatch>(ProblemMatch{std::move(path), line, column, std::move(severity)});
  };
  const std::vector<Case> cases = {
      {"src/main.rs:10:5: error: mismatched types", ProblemMatcherKind::Generic, "/w/proj", false,
       match("/w/proj/src/main.rs", 10, 5, "error")},
      {"/w/proj/src/lib.rs:3:7: warning[unused]: dead code", ProblemMatcherKind::Generic, "/w/proj/", false,
       match("/w/proj/src/lib.rs", 3, 7, "warning")},
      {"src/app.ts:3:1: something", ProblemMatcherKind::Generic, "/w", false, match("/w/src/app.ts", 3, 1, std::nullopt)},
      {"a.rs:0:0: error: e", ProblemMatcherKind::Generic, "/w", false, match("/w/a.rs", 1, 1, "error")},
      {"a.rs:4294967296:1: error: e", ProblemMatcherKind::Generic, "/w", false, std::nullopt},
      {"a.rs:\xD9\xA3:1: error: e", ProblemMatcherKind::Generic, "/w", false, std::nullopt},
      {"src/app.ts(12,5): error TS2322: Type mismatch", ProblemMatcherKind::Typescript, "/w", false,
       match("/w/src/app.ts", 12, 5, "error")},
      {"src/app.ts:12:5: error: x", ProblemMatcherKind::Typescript, "/w", false, std::nullopt},
      {"src/app.ts(12,5): error TS2322: x", ProblemMatcherKind::None, "/w", false, std::nullopt},
      {"../outside.ts(1,1): error TS1: x", ProblemMatcherKind::Typescript, "/w", false, std::nullopt},
      {"src\\..\\x.ts(1,1): error TS1: x", ProblemMatcherKind::Typescript, "/w", false, std::nullopt},
      {"/etc/passwd:1:1: error: x", ProblemMatcherKind::Generic, "/w", false, std::nullopt},
      // Containment is byte for byte: a folder named like the root is not it.
      {"/W/a.rs:1:1: error: x", ProblemMatcherKind::Generic, "/w", false, std::nullopt},
      {"/w2/a.rs:1:1: error: x", ProblemMatcherKind::Generic, "/w", false, std::nullopt},
      {"src\\x.ts(2,3): warning TS6133: y", ProblemMatcherKind::Typescript, "/home/u/proj/", true,
       match("/home/u/proj/src/x.ts", 2, 3, "warning")},
      {"/home/u/proj2/a.ts(1,1): error TS1: z", ProblemMatcherKind::Typescript, "/home/u/proj/", true, std::nullopt},
      {"/home/u/proj(1,1): error TS1: z", ProblemMatcherKind::Typescript, "/home/u/proj/", true,
       match("/home/u/proj", 1, 1, "error")},
      {"\"src/a.ts\"(1,1): error TS1: z", ProblemMatcherKind::Typescript, "/w", false, match("/w/src/a.ts", 1, 1, "error")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_problem_line(c.line, c.kind, c.root, c.remote), c.expected) << c.line;
  }
}

TEST(ProblemMatcher, LongNearMissLinesAreNoMatch) {
  // Lines of the 16 KiB cut in which every chunk looks like the start of a
  // problem and none completes one: each backtracks through the whole line
  // and ends as no match.
  const auto repeat = [](std::string_view chunk) {
    std::string line;
    while (line.size() + chunk.size() <= kMaxPendingLineBytes) line += chunk;
    return line;
  };
  EXPECT_EQ(match_problem_line(repeat("a:1:"), ProblemMatcherKind::Generic, "/w", false), std::nullopt);
  EXPECT_EQ(match_problem_line(repeat("(1,1): "), ProblemMatcherKind::Typescript, "/w", false), std::nullopt);
  EXPECT_EQ(match_problem_line(repeat("(1,1):" + std::string(40, ' ')), ProblemMatcherKind::Typescript, "/w", false),
            std::nullopt);
  // The same line with a problem at its end still matches.
  EXPECT_TRUE(match_problem_line(repeat("(1,1): ") + "(2,3): error TS1: x", ProblemMatcherKind::Typescript, "/",
                                 false)
                  .has_value());
}

}  // namespace
}  // namespace qv

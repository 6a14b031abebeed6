// The parsers of the git views and the checks of the change commands, on
// hand-made git output: the shapes git does not print on demand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "git/blame.h"
#include "git/branches.h"
#include "git/commit_details.h"
#include "git/history.h"
#include "git/staging.h"

namespace qv {
namespace {

const std::string kHash1 = std::string(40, 'a');
const std::string kHash2 = "B" + std::string(63, 'c');

std::string header(const std::string& hash, const std::string& rest) { return hash + " " + rest + "\n"; }

TEST(GitBlameParser, HeadersKeyLinesAndTheCommitMemory) {
  const std::string text =
      // A content line before any header.
      "\torphan\n" +
      header(kHash1, "1 1 2") +
      "author Ana Souza\n"
      "author-mail <ana@example.com>\n"
      "author-time 1700000000\n"
      "author-tz -0300\n"
      "committer Someone\n"
      "summary first change\n"
      "filename f.txt\n"
      "\tline one\r\n" +
      // The same commit again with a header alone: its fields are remembered.
      header(kHash1, "2 2") +
      "\tline two\n" +
      // Malformed headers are ignored: the values of the last header stay.
      header(kHash1, "x 3") + header(kHash1, "3") +
      "\tline three\n" +
      header(std::string(40, '0'), "4 4 1") +
      "author Not Committed Yet\n"
      "author-mail <not.committed.yet>\n"
      "author-time 1700000100\n"
      "author-tz +0000\n"
      "summary Version of f.txt from f.txt\n"
      "\tline four\n" +
      header(kHash2, "+5 +5") +
      "author-mail <unclosed\n"
      "author-time nope\n"
      "author-tz +9999\n"
      "\tline five";
  const std::vector<GitBlameLine> lines = parse_git_blame_porcelain(text);
  ASSERT_EQ(lines.size(), 6u);

  EXPECT_EQ(lines[0].hash, "");
  EXPECT_EQ(lines[0].short_hash, "working");
  EXPECT_TRUE(lines[0].uncommitted);
  EXPECT_EQ(lines[0].line_number, 0u);
  EXPECT_EQ(lines[0].authored_at, "1970-01-01T00:00:00+00:00");

  EXPECT_EQ(lines[1].line_number, 1u);
  EXPECT_EQ(lines[1].hash, kHash1);
  EXPECT_EQ(lines[1].short_hash, "aaaaaaaa");
  EXPECT_EQ(lines[1].author_name, "Ana Souza");
  EXPECT_EQ(lines[1].author_email, "ana@example.com");
  EXPECT_EQ(lines[1].authored_at, "2023-11-14T19:13:20-03:00");
  EXPECT_EQ(lines[1].summary, "first change");
  EXPECT_FALSE(lines[1].uncommitted);

  EXPECT_EQ(lines[2].line_number, 2u);
  EXPECT_EQ(lines[2].author_name, "Ana Souza");
  EXPECT_EQ(lines[2].authored_at, lines[1].authored_at);
  EXPECT_EQ(lines[3].line_number, 2u) << "a malformed header changes nothing";

  EXPECT_TRUE(lines[4].uncommitted);
  EXPECT_EQ(lines[4].short_hash, "working");
  EXPECT_EQ(lines[4].author_email, "not.committed.yet");

  EXPECT_EQ(lines[5].hash, kHash2);
  EXPECT_EQ(lines[5].short_hash, "Bccccccc");
  EXPECT_EQ(lines[5].line_number, 5u);
  EXPECT_EQ(lines[5].author_name, "");
  EXPECT_EQ(lines[5].author_email, "<unclosed");
  EXPECT_EQ(lines[5].authored_at, "1970-01-01T00:00:00+00:00") << "a zone beyond a day is shown in UTC";
}

TEST(GitBlameParser, AuthorDates) {
  struct Case {
    std::int64_t time;
    std::string zone;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "+0000", "1970-01-01T00:00:00+00:00"},
      {0, "0130", "1970-01-01T01:30:00+01:30"},
      {0, "--0130", "1969-12-31T22:30:00-01:30"},
      {0, "+130", "1970-01-01T00:00:00+00:00"},
      {0, "+2359", "1970-01-01T23:59:00+23:59"},
      {0, "+2400", "1970-01-01T00:00:00+00:00"},
      {0, "+ab30", "1970-01-01T00:30:00+00:30"},
      {-1, "+0000", "1969-12-31T23:59:59+00:00"},
      {253402300799, "+0000", "9999-12-31T23:59:59+00:00"},
      {253402300799, "+0100", ""},
      {-62167219200, "+0000", "0000-01-01T00:00:00+00:00"},
      {-62167219201, "+0000", ""},
      {INT64_MAX, "+0000", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(git_blame_date(c.time, c.zone), c.expected) << c.time << " " << c.zone;
}

TEST(GitHistoryRecords, SixFieldsOrNothing) {
  const std::string text = "h1\x1fs1\x1f" "Ana\x1f" "a@x\x1f" "2024-01-01T00:00:00Z\x1fsubject one\x1e\n"
                           "h2\x1fs2\x1f" "Bo\x1f" "b@x\x1f" "date\x1fwith\x1funit separator\x1e\n"
                           "\r\nh3\x1fs3\x1f\x1f\x1f\x1f\x1e\n";
  const std::vector<GitHistoryEntry> entries = split_git_history_records(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].hash, "h1");
  EXPECT_EQ(entries[0].subject, "subject one");
  EXPECT_EQ(entries[1].hash, "h3");
  EXPECT_EQ(entries[1].author_name, "");
  EXPECT_TRUE(split_git_history_records("").empty());
}

TEST(GitBranchLines, FieldsTrackingCountsAndSkippedLines) {
  struct Case {
    std::string track;
    std::uint32_t ahead;
    std::uint32_t behind;
  };
  const std::vector<Case> tracks = {{"[ahead 3, behind 2]", 3, 2}, {"[behind 2]", 0, 2}, {"[ahead 3]", 3, 0},
                                    {"[gone]", 0, 0},              {"", 0, 0},           {"[ahead +4]", 4, 0},
                                    {"[ahead x, ahead 5]", 0, 0},  {"[ahead 4294967296]", 0, 0},
                                    {"]]ahead 1[[", 1, 0}};
  for (const Case& c : tracks) {
    EXPECT_EQ(parse_git_track_count(c.track, "ahead "), c.ahead) << c.track;
    EXPECT_EQ(parse_git_track_count(c.track, "behind "), c.behind) << c.track;
  }

  const std::string text = "refs/heads/main\x1fmain\x1f*\x1forigin/main\x1f[ahead 1]\r\n"
                           "refs/heads/x/HEAD\x1fx/HEAD\x1f \x1f\x1f\n"
                           "refs/remotes/origin/HEAD\x1forigin/HEAD\x1f \x1f\x1f\n"
                           "refs/remotes/origin/main\x1forigin/main\x1f \x1f\x1f\n"
                           "short\x1fline\n"
                           "refs/heads/gone\x1fgone\x1f \x1forigin/gone\x1f[gone]\x1f" "extra\n";
  const std::vector<GitBranchEntry> entries = parse_git_branch_list(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "main");
  EXPECT_TRUE(entries[0].current);
  EXPECT_FALSE(entries[0].remote);
  EXPECT_EQ(entries[0].upstream, "origin/main");
  EXPECT_EQ(entries[0].ahead, 1u);
  EXPECT_EQ(entries[1].name, "origin/main");
  EXPECT_TRUE(entries[1].remote);
  EXPECT_EQ(entries[1].upstream, std::nullopt);
  EXPECT_EQ(entries[2].name, "gone");
  EXPECT_EQ(entries[2].upstream, "origin/gone");
  EXPECT_EQ(entries[2].behind, 0u);
}

std::string nul_ended(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& field : fields) out.append(field).push_back('\0');
  return out;
}

TEST(GitCommitDetailsParser, MetadataPatchAndRefusals) {
  const std::string metadata = "\n\r" + nul_ended({"H", "h", "Ana", "a@x", "A-date", "Bo", "b@x", "C-date",
                                                    "p1  p2\n", "subject", " subject\n\nbody \n"});
  const GitCommitDetails details = parse_git_commit_details(metadata + "\x1e\n\ndiff --git a b\n", true);
  EXPECT_EQ(details.hash, "H");
  EXPECT_EQ(details.committed_at, "C-date");
  EXPECT_EQ(details.parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(details.subject, "subject");
  EXPECT_EQ(details.body, "subject\n\nbody");
  EXPECT_EQ(details.patch, "diff --git a b\n");
  EXPECT_TRUE(details.truncated);
  // Ten NULs leave eleven fields, the last one empty.
  const GitCommitDetails root = parse_git_commit_details(std::string(10, '\0') + "\x1e", false);
  EXPECT_EQ(root.patch, "");
  EXPECT_EQ(root.parents, std::vector<std::string>{});

  for (const std::string& bad : {metadata, std::string(9, '\0') + "\x1e"}) {
    try {
      parse_git_commit_details(bad, false);
      ADD_FAILURE() << "parsed";
    } catch (const AppError& error) {
      EXPECT_EQ(error, generic_internal_error());
    }
  }
}

TEST(GitPathspecs, SelectionRules) {
  const AppError selection = validation_error("Seleção de arquivos Git inválida.");
  const AppError path = validation_error("Caminho Git inválido.");
  struct Case {
    std::vector<std::string> paths;
    std::optional<AppError> refusal;
  };
  const std::vector<Case> cases = {
      {{}, selection},
      {std::vector<std::string>(5001, "a"), selection},
      {std::vector<std::string>(5000, "a"), std::nullopt},
      {{".", " a ", "a", "a", "./b", "-n", "*"}, std::nullopt},
      {{"a", ".."}, path},
      {{"a\\..\\b"}, path},
      {{"C:x"}, path},
      {{"\\\\server\\share"}, path},
      {{"/etc"}, path},
      {{"\t"}, path},
      {{std::string("a\0b", 3)}, path},
      {{std::string(32769, 'a')}, path},
      {{std::string(32768, 'a')}, std::nullopt},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(validate_git_pathspecs(c.paths), c.paths);
      EXPECT_FALSE(c.refusal) << c.paths.size();
    } catch (const AppError& error) {
      ASSERT_TRUE(c.refusal) << error.message;
      EXPECT_EQ(error, *c.refusal);
    }
  }
}

}  // namespace
}  // namespace qv

// The conflict readers that work on bytes alone: git's unmerged listing, the
// marker scanner and its fingerprints, git's block counts, the cat-file
// batch stream, the refusal sentence of the commit gate and the commit
// message rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/app_error.h"
#include "git/commit.h"
#include "git/conflict_entries.h"
#include "git/conflict_exceptions.h"
#include "git/conflict_markers.h"
#include "git/staged_markers.h"
#include "json/decode.h"
#include "json/json.h"
#include "text/digest.h"

namespace qv {
namespace {

using namespace std::string_literals;

std::string record(std::string_view mode, std::string_view stage, std::string_view path) {
  return std::string(mode) + " 1111111111111111111111111111111111111111 " + std::string(stage) + "\t" +
         std::string(path) + '\0';
}

TEST(UnmergedEntries, StatusTypeAndStructuralFlagFollowTheStagesAndModes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> stages;  // stage, mode
    std::string status, type;
    bool structural;
  };
  const std::vector<Case> cases = {
      {{{"3", "100644"}, {"1", "100644"}, {"2", "100644"}}, "UU", "both_modified", false},
      {{{"1", "100644"}, {"2", "100644"}}, "UD", "deleted_by_incoming", true},
      {{{"1", "100644"}, {"3", "100644"}}, "DU", "deleted_by_current", true},
      {{{"1", "100644"}}, "DD", "both_deleted", true},
      {{{"2", "100644"}, {"3", "100644"}}, "AA", "both_added", false},
      {{{"2", "120000"}, {"3", "120000"}}, "AA", "both_added", true},
      {{{"2", "100644"}, {"3", "100755"}}, "AA", "both_added", true},
      {{{"1", "160000"}, {"2", "160000"}, {"3", "160000"}}, "UU", "both_modified", true},
      {{{"2", "100644"}}, "AU", "added_by_current", true},
      {{{"3", "100644"}}, "UA", "added_by_incoming", true},
      {{{"+2", "100644"}, {"3", "100644"}}, "AA", "both_added", false},
  };
  for (const Case& c : cases) {
    std::string output;
    for (const auto& [stage, mode] : c.stages) output += record(mode, stage, "dir/a file.txt");
    const auto files = parse_ls_files_unmerged(output);
    ASSERT_EQ(files.size(), 1u) << output;
    EXPECT_EQ(files[0].status, c.status) << output;
    EXPECT_EQ(files[0].conflict_type, c.type) << output;
    EXPECT_EQ(files[0].structural, c.structural) << output;
    EXPECT_EQ(files[0].stages.size(), c.stages.size());
    for (std::size_t i = 1; i < files[0].stages.size(); ++i) {
      EXPECT_LT(files[0].stages[i - 1].stage, files[0].stages[i].stage);
    }
  }
  const GitConflictFile none = unmerged_conflict_type("x", {});
  EXPECT_EQ(none.status, "UU");
  EXPECT_EQ(none.conflict_type, "unmerged");
  EXPECT_FALSE(none.structural);
}

TEST(UnmergedEntries, ParseGroupsByPathInByteOrderAndKeepsTabsInPaths) {
  std::string last = record("100644", "2", "\xff.txt");
  last.pop_back();  // no final NUL
  const std::string output =
      record("100644", "2", "b") + record("100644", "1", "a\tb") + record("100644", "3", "b") + '\0' + last;
  const auto files = parse_ls_files_unmerged(output);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].relative_path, "a\tb");
  EXPECT_EQ(files[1].relative_path, "b");
  EXPECT_EQ(files[1].stages.size(), 2u);
  EXPECT_EQ(files[2].relative_path, "\xef\xbf\xbd.txt");
  EXPECT_EQ(json::encode(files[0]).dump(),
            R"({"relativePath":"a\tb","status":"DD","conflictType":"both_deleted","binary":null,"structural":true,)"
            R"("pendingBlocks":0,"stages":[{"stage":1,"objectId":"1111111111111111111111111111111111111111",)"
            R"("mode":"100644"}]})");
  EXPECT_TRUE(parse_ls_files_unmerged("").empty());
  EXPECT_TRUE(parse_ls_files_unmerged("\0\0"s).empty());
}

TEST(UnmergedEntries, MalformedRecordsFailTheWholeParse) {
  for (const std::string& output :
       {"100644 abc 1 no-tab\0"s, "100644 abc\tpath\0"s, "100644 abc -2\tpath\0"s, "100644 abc 2x\tpath\0"s,
        "100644 abc 300\tpath\0"s, "100644 abc \tpath\0"s, record("100644", "1", "ok") + "junk\0"}) {
    try {
      parse_ls_files_unmerged(output);
      ADD_FAILURE() << output;
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Internal) << output;
    }
  }
}

TEST(MarkerScanner, FindsTheFourMarkersOnlyWhereTheRuleSaysSo) {
  const std::string content =
      "one\ntwo\n<<<<<<< HEAD\nours\n||||||| base\nbase\n=======\ntheirs\n>>>>>>> feature\n"
      "<<<<<<<\n<<<<<<<<\n======= \n========\n  =======\n>>>>>>>x\n=======\r\n=======\r";
  const auto findings = scan_conflict_markers("f.txt", content);
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (const auto& finding : findings) seen.emplace_back(finding.line, finding.marker);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::string>>{
                      {3, "<<<<<<<"}, {5, "|||||||"}, {7, "======="}, {9, ">>>>>>>"}, {16, "======="}}));
  EXPECT_TRUE(scan_conflict_markers("f", "").empty());
  EXPECT_TRUE(scan_conflict_markers("f", "\xff\xfe<<<<<<<\n").empty());
  EXPECT_EQ(scan_conflict_markers("f", "\xff\n<<<<<<< \xfe").size(), 1u) << "bytes need not be UTF-8";
}

TEST(MarkerScanner, FingerprintsFollowTheDefinedDigestAndChangeWithAnyByte) {
  const std::string content = "=======\nx\n=======\n";
  const auto first = scan_conflict_markers("p", content);
  ASSERT_EQ(first.size(), 2u);
  // SHA-256 over path, content digest, line number (64-bit little-endian)
  // and the line itself.
  std::string input = "p";
  const auto digest = text::sha256_bytes(content);
  input.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  input.append("\x01\0\0\0\0\0\0\0"s);
  input.append("=======");
  EXPECT_EQ(first[0].fingerprint, text::sha256_hex(input));
  EXPECT_NE(first[0].fingerprint, first[1].fingerprint);
  EXPECT_EQ(first[0].fingerprint, scan_conflict_markers("p", content)[0].fingerprint);
  EXPECT_NE(first[0].fingerprint, scan_conflict_markers("p", content + "y")[0].fingerprint);
  EXPECT_NE(first[0].fingerprint, scan_conflict_markers("q", content)[0].fingerprint);
  EXPECT_EQ(json::encode(first[0]).dump(),
            R"({"relativePath":"p","line":1,"marker":"=======","fingerprint":")" + first[0].fingerprint + R"("})");
}

TEST(MarkerScanner, BlockCountsFromGitGrepOutput) {
  EXPECT_EQ(parse_conflict_block_counts("a.txt\0" "2\nb c\0+3\n\nno-nul\nd\0 4 \na.txt\0" "5\n"s),
            (std::map<std::string, std::uint64_t>{{"a.txt", 5}, {"b c", 3}, {"d", 4}}));
  for (const std::string& bad : {"a\0\n"s, "a\0x\n"s, "a\0-1\n"s, "a\0" "18446744073709551616\n"s}) {
    try {
      parse_conflict_block_counts(bad);
      ADD_FAILURE() << bad;
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind, AppErrorKind::Internal);
    }
  }
}

TEST(CommitGate, BlockMessageNamesTheCountsThatAreNotZero) {
  EXPECT_EQ(commit_block_message(1, 0), "Não é possível criar o commit: existem 1 arquivo(s) com conflitos não resolvidos.");
  EXPECT_EQ(commit_block_message(0, 3),
            "Não é possível criar o commit: existem 3 marcador(es) de conflito no conteúdo preparado.");
  EXPECT_EQ(commit_block_message(2, 3),
            "Não é possível criar o commit: existem 2 arquivo(s) com conflitos não resolvidos e 3 marcador(es) de "
            "conflito no conteúdo preparado.");
}

TEST(CommitGate, MessageIsTrimmedAndHoldsOneTo500Characters) {
  const std::string accented(500, 'a');
  std::string five_hundred_accents;
  for (int i = 0; i < 500; ++i) five_hundred_accents += "é";
  struct Case {
    std::string message;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  fix\n\nbody line \t", "fix\n\nbody line"},
      {"\u2003subject\u00a0", "subject"},
      {accented, accented},
      {accented + "b", std::nullopt},
      {five_hundred_accents, five_hundred_accents},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"a\0b"s, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(validate_git_commit_message(c.message), *c.expected);
      continue;
    }
    try {
      validate_git_commit_message(c.message);
      ADD_FAILURE() << c.message;
    } catch (const AppError& error) {
      EXPECT_EQ(error.message, "A mensagem do commit deve ter entre 1 e 500 caracteres.");
    }
  }
}

// The batch stream in every possible split: what arrives whole must not
// depend on where the pipe cut it.
TEST(CatFileBatch, ObjectsArriveWholeOrSkippedWhateverTheChunking) {
  const std::string oid = "0123456789abcdef0123456789abcdef01234567";
  const std::string stream = oid + " blob 5\nhello\n" + ":gone missing\n" + oid + " blob 0\n\n" + oid +
                             " blob 12\nover the cap\n" + oid + " commit 3\nabc\n" + oid + " blob 3\na\nb\n";
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    std::vector<std::string> seen;
    CatFileBatchReader reader(8, [&](std::size_t index, const std::string* blob) {
      EXPECT_EQ(index, seen.size());
      seen.push_back(blob ? "[" + *blob + "]" : "skip");
    });
    for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed(std::string_view(stream).substr(at, piece));
    EXPECT_EQ(seen, (std::vector<std::string>{"[hello]", "skip", "[]", "skip", "skip", "[a\nb]"})) << piece;
  }
  CatFileBatchReader broken(8, [](std::size_t, const std::string*) {});
  EXPECT_THROW(broken.feed(oid + " blob 2\nabX"), AppError);
}

}  // namespace
}  // namespace qv

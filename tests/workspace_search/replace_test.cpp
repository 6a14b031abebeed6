#include <gtest/gtest.h>

#include <map>

#include "local/local_paths.h"
#include "local/local_registry.h"
#include "runtime/keyed_locks.h"
#include "search_fixture.h"
#include "text/digest.h"
#include "workspace_search/replace.h"

namespace qv {
namespace {

SearchMatchRange bytes(std::uint64_t start, std::uint64_t end) { return SearchMatchRange{1, 1, 1, 1, start, end}; }

TEST(ApplyReplacementRanges, SplicesLiterallyOrRefuses) {
  struct Case {
    const char* text;
    std::vector<SearchMatchRange> ranges;
    const char* replacement;
    const char* expected;  // nullptr: refused
    const char* message;
  };
  const Case cases[] = {
      {"aaXXbbXX", {bytes(2, 4), bytes(6, 8)}, "Y", "aaYbbY", ""},
      {"aaXXbbXX", {bytes(6, 8), bytes(2, 4)}, "Y", "aaYbbY", ""},
      {"abcdef", {bytes(2, 4), bytes(4, 6)}, "-", "ab--", ""},
      {"abc", {bytes(1, 1), bytes(1, 1)}, "$1", "a$1$1bc", ""},
      {"abc", {bytes(0, 3)}, "", "", ""},
      {"abc", {}, "x", "abc", ""},
      {"0123456789", {bytes(2, 6), bytes(4, 8)}, "x", nullptr, "A substituicao contem ranges sobrepostos."},
      {"abc", {bytes(1, 4)}, "x", nullptr, "\"resultado da pesquisa\" foi alterado fora do Quorvalent desde que você o abriu."},
      {"abc", {bytes(2, 1)}, "x", nullptr, "\"resultado da pesquisa\" foi alterado fora do Quorvalent desde que você o abriu."},
      {"éa", {bytes(1, 3)}, "x", nullptr, "\"resultado da pesquisa\" foi alterado fora do Quorvalent desde que você o abriu."},
      {"aé", {bytes(0, 2)}, "x", nullptr, "\"resultado da pesquisa\" foi alterado fora do Quorvalent desde que você o abriu."},
      // overlap is checked over all ranges before any bound
      {"abc", {bytes(1, 9), bytes(2, 3)}, "x", nullptr, "A substituicao contem ranges sobrepostos."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const std::string out = apply_replacement_ranges(c.text, c.ranges, c.replacement);
      ASSERT_NE(c.expected, nullptr) << "accepted: " << out;
      EXPECT_EQ(out, c.expected);
    } catch (const AppError& error) {
      ASSERT_EQ(c.expected, nullptr) << error.message;
      EXPECT_EQ(error.message, c.message);
    }
  }
}

TEST(ReplacePlannedFiles, PlansEverythingThenWritesInOrder) {
  std::map<std::string, std::string> disk{{"/r/a", "one two"}, {"/r/b", "three"}, {"/r/c", "four"}};
  std::vector<std::string> written;
  std::string fail_on;
  ReplaceFileAccess access;
  access.read = [&](const std::string& path) {
    return ReplaceFileAccess::Snapshot{disk.at(path), text::sha256_hex(disk.at(path))};
  };
  access.write = [&](const std::string& path, const std::string& text, const std::string& expected) {
    if (path == fail_on) throw file_changed_error(path);
    ASSERT_EQ(text::sha256_hex(disk.at(path)), expected);
    disk[path] = text;
    written.push_back(path);
  };
  const auto file = [&](const std::string& path, std::vector<SearchMatchRange> ranges) {
    return WorkspaceReplaceFile{path, text::sha256_hex(disk.at(path)), std::move(ranges), {}};
  };

  // A bad file anywhere stops the plan before the first write.
  auto bad = file("/r/c", {bytes(0, 9)});
  EXPECT_THROW(replace_planned_files({file("/r/a", {bytes(0, 3)}), bad}, "X", access), AppError);
  auto stale = file("/r/b", {});
  stale.snapshot_hash = "";
  EXPECT_THROW(replace_planned_files({file("/r/a", {bytes(0, 3)}), stale}, "X", access), AppError);
  auto upper = file("/r/b", {});
  for (char& c : upper.snapshot_hash) c = static_cast<char>(std::toupper(c));
  EXPECT_THROW(replace_planned_files({upper}, "X", access), AppError);
  EXPECT_TRUE(written.empty());

  // A failing write after others: partial, with the counts of what was written.
  fail_on = "/r/c";
  try {
    replace_planned_files({file("/r/a", {bytes(0, 3), bytes(4, 7)}), file("/r/b", {}), file("/r/c", {bytes(0, 1)})},
                          "X", access);
    ADD_FAILURE() << "replaced";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::FileChanged);
    EXPECT_EQ(error.message,
              "A substituição foi aplicada parcialmente: 2 arquivo(s) e 2 ocorrência(s) foram alterados antes da falha.");
    EXPECT_EQ(error.suggestion, "Recarregue o workspace e execute uma nova pesquisa antes de tentar novamente.");
  }
  EXPECT_EQ(written, (std::vector<std::string>{"/r/a", "/r/b"}));
  EXPECT_EQ(disk["/r/a"], "X X");
  EXPECT_EQ(disk["/r/c"], "four");

  // The first write failing: its own error.
  fail_on = "/r/b";
  try {
    replace_planned_files({file("/r/b", {bytes(0, 1)}), file("/r/c", {})}, "X", access);
    ADD_FAILURE() << "replaced";
  } catch (const AppError& error) {
    EXPECT_EQ(error, file_changed_error("/r/b"));
  }
  EXPECT_EQ(replace_planned_files({}, "X", access), (WorkspaceReplaceResult{0, 0}));
}

class LocalReplace : public test::SearchTree {
 protected:
  void SetUp() override { authorize_local_root(*roots_, root().string()); }

  WorkspaceReplaceFile entry(const std::string& relative, std::vector<SearchMatchRange> ranges) {
    const std::string path = (root() / relative).string();
    return WorkspaceReplaceFile{path, text::sha256_hex(test::read_file(path)), std::move(ranges), {}};
  }

  std::shared_ptr<AuthorizedLocalRoots> roots_ = std::make_shared<AuthorizedLocalRoots>();
  KeyedLocks saves_;
};

TEST_F(LocalReplace, ReplacesWhatTheSearchFoundKeepingEncodings) {
  file("plain.txt", "foo bar\r\nfoo\n");
  file("bom.txt", "\xEF\xBB\xBF" "foo é foo\n");
  // Search first, replace what it found: the ranges come from the engine.
  run_local_workspace_search(job("foo"));
  std::map<std::string, WorkspaceReplaceFile> files;
  for (const auto& match : log_.matches()) {
    auto& file = files[match.path];
    file.path = match.path;
    file.snapshot_hash = match.snapshot_hash;
    file.ranges.push_back(match.ranges[0]);
  }
  std::vector<WorkspaceReplaceFile> request;
  for (auto& [path, file] : files) request.push_back(file);
  const auto result = replace_local_files(*roots_, saves_, root().string(), request, "$1");
  EXPECT_EQ(result, (WorkspaceReplaceResult{2, 4}));
  EXPECT_EQ(test::read_file(root() / "plain.txt"), "$1 bar\r\n$1\n");
  EXPECT_EQ(test::read_file(root() / "bom.txt"), "\xEF\xBB\xBF" "$1 é $1\n");
}

TEST_F(LocalReplace, Utf16FileKeepsItsMarkAndLineEndings) {
  // "ab\r\nab" in UTF-16LE with its mark; offsets refer to the decoded text.
  const std::string utf16("\xFF\xFE" "a\0b\0\r\0\n\0a\0b\0", 14);
  file("u16.txt", utf16);
  const auto result = replace_local_files(*roots_, saves_, root().string(), {entry("u16.txt", {bytes(1, 2), bytes(5, 6)})}, "Z");
  EXPECT_EQ(result, (WorkspaceReplaceResult{1, 2}));
  EXPECT_EQ(test::read_file(root() / "u16.txt"), std::string("\xFF\xFE" "a\0Z\0\r\0\n\0a\0Z\0", 14));
}

TEST_F(LocalReplace, EmptiesFilesAndCatchesTheSecondWriteOfOnePath) {
  file("a.txt", "abc");
  EXPECT_EQ(replace_local_files(*roots_, saves_, root().string(), {entry("a.txt", {bytes(0, 3)})}, ""),
            (WorkspaceReplaceResult{1, 1}));
  EXPECT_EQ(test::read_file(root() / "a.txt"), "");

  file("b.txt", "abc");
  const auto twice = entry("b.txt", {bytes(0, 1)});
  try {
    replace_local_files(*roots_, saves_, root().string(), {twice, twice}, "X");
    ADD_FAILURE() << "replaced";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::FileChanged);
    EXPECT_EQ(error.message,
              "A substituição foi aplicada parcialmente: 1 arquivo(s) e 1 ocorrência(s) foram alterados antes da falha.");
  }
  EXPECT_EQ(test::read_file(root() / "b.txt"), "Xbc");
}

TEST_F(LocalReplace, OutsideTheRootNothingIsRead) {
  test::TempDir other;
  test::put(other / "x.txt", "abc");
  const std::string outside = std::filesystem::canonical(other / "x.txt").string();
  try {
    replace_local_files(*roots_, saves_, root().string(), {{outside, text::sha256_hex("abc"), {bytes(0, 1)}, {}}}, "X");
    ADD_FAILURE() << "replaced";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
  }
  EXPECT_EQ(test::read_file(outside), "abc");
}

}  // namespace
}  // namespace qv

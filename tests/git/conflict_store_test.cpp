// The store of allowed conflict markers: its file (reading, refusals, the
// exact layout, one rename over the old file), the 500-entry limit, and what
// applying it to a check's findings removes, keeps and saves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "git/conflict_exceptions.h"
#include "json/decode.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAllowedSummary =
    "Verificação concluída: o conteúdo preparado não possui conflitos não autorizados.";

GitMarkerFinding finding(std::string path, std::uint64_t line, std::string fingerprint) {
  return GitMarkerFinding{std::move(path), line, "=======", std::move(fingerprint)};
}

std::string entry_json(int i) {
  return R"({"repositoryRoot":"/r","relativePath":"f)" + std::to_string(i) + R"(","line":1,"fingerprint":"x"})";
}

std::vector<std::string> paths_of(ConflictExceptionStore& store) {
  std::vector<std::string> out;
  store.entries().with([&](const std::vector<StoredMarkerException>& entries) {
    for (const auto& entry : entries) out.push_back(entry.relative_path + "@" + entry.repository_root);
  });
  return out;
}

class ConflictStore : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "git_conflict_exceptions.json"; }
  std::vector<fs::path> moved_aside() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("git_conflict_exceptions.json.unreadable-")) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  test::TempDir dir_;
};

TEST_F(ConflictStore, MissingFileStartsEmptyAndTheFirstAllowanceCreatesFolderAndFile) {
  const fs::path data = dir_.path() / "data" / "nested";
  auto store = load_conflict_exceptions(data);
  EXPECT_TRUE(paths_of(*store).empty());
  EXPECT_FALSE(fs::exists(data));
  add_conflict_exception(*store, "/repo", finding("a.txt", 3, "ff"));
  EXPECT_EQ(test::read_file(data / "git_conflict_exceptions.json"),
            "[\n  {\n    \"repositoryRoot\": \"/repo\",\n    \"relativePath\": \"a.txt\",\n    \"line\": 3,\n"
            "    \"fingerprint\": \"ff\"\n  }\n]");
  EXPECT_FALSE(fs::exists(data / "git_conflict_exceptions.tmp"));
  struct stat info;
  ASSERT_EQ(::stat((data / "git_conflict_exceptions.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConflictStore, AcceptedFileFormsLoad) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {" [ ] \r\n\t", {}},
      {R"([{"fingerprint":"x","line":1,"relativePath":"a","repositoryRoot":"/r","extra":[1,{}]}])", {"a@/r"}},
      {R"([["/r","b",2,"y"], {"repositoryRoot":"/s","relativePath":"c","line":0,"fingerprint":"z"}])",
       {"b@/r", "c@/s"}},
  };
  for (const auto& [text, expected] : cases) {
    test::write_file(file(), text);
    auto store = load_conflict_exceptions(dir_.path());
    EXPECT_EQ(paths_of(*store), expected) << text;
    EXPECT_TRUE(moved_aside().empty()) << text;
  }
}

// An unreadable file is kept under a new name, never overwritten by the next
// save; the store starts empty.
TEST_F(ConflictStore, UnreadableFileIsMovedAsideAndKept) {
  const std::vector<std::string> refused = {
      "{not json",
      R"({"repositoryRoot":"/r"})",
      "\xEF\xBB\xBF[]",
      "[] x",
      R"([{"repositoryRoot":"/r","relativePath":"a","line":1}])",
      R"([{"repositoryRoot":"/r","relativePath":"a","line":-1,"fingerprint":"x"}])",
      R"([{"repositoryRoot":"/r","relativePath":"a","line":1.5,"fingerprint":"x"}])",
      R"([{"repositoryRoot":"/r","relativePath":"a","line":"1","fingerprint":"x"}])",
      R"([{"repositoryRoot":"/r","repositoryRoot":"/s","relativePath":"a","line":1,"fingerprint":"x"}])",
      "[\"\xff\"]",
  };
  for (const std::string& text : refused) {
    for (const fs::path& old : moved_aside()) fs::remove(old);
    test::write_file(file(), text);
    auto store = load_conflict_exceptions(dir_.path());
    EXPECT_TRUE(paths_of(*store).empty()) << text;
    const auto aside = moved_aside();
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(test::read_file(aside[0]), text);
    EXPECT_FALSE(fs::exists(file())) << text;
    add_conflict_exception(*store, "/r", finding("n", 1, "f"));
    EXPECT_EQ(test::read_file(aside[0]), text) << "the next save leaves the user's file alone";
  }
}

TEST_F(ConflictStore, AFolderInPlaceOfTheFileFailsTheLoad) {
  fs::create_directories(file());
  try {
    load_conflict_exceptions(dir_.path());
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Internal);
    EXPECT_EQ(error.message, "Ocorreu um erro inesperado.");
  }
}

TEST_F(ConflictStore, AddingReplacesTheSameLineAndKeepsTheNewest500) {
  std::string text = "[";
  for (int i = 0; i < 600; ++i) text += (i ? "," : "") + entry_json(i);
  test::write_file(file(), text + "]");
  auto store = load_conflict_exceptions(dir_.path());
  EXPECT_EQ(paths_of(*store).size(), 600u) << "loading applies no limit";

  add_conflict_exception(*store, "/r", finding("new", 7, "a"));
  auto paths = paths_of(*store);
  ASSERT_EQ(paths.size(), 500u);
  EXPECT_EQ(paths.front(), "f101@/r");
  EXPECT_EQ(paths.back(), "new@/r");

  // Same root, path and line: one entry, the newer fingerprint, at the end.
  add_conflict_exception(*store, "/r", finding("f200", 1, "b"));
  add_conflict_exception(*store, "/r", finding("new", 7, "c"));
  add_conflict_exception(*store, "/R", finding("new", 7, "d"));
  paths = paths_of(*store);
  EXPECT_EQ(std::vector<std::string>(paths.end() - 3, paths.end()),
            (std::vector<std::string>{"f200@/r", "new@/r", "new@/R"}));
  const auto saved = json::decode_text<std::vector<StoredMarkerException>>(test::read_file(file()));
  ASSERT_EQ(saved.size(), 500u);
  EXPECT_EQ(saved[498].fingerprint, "c");
}

TEST_F(ConflictStore, ApplyingFiltersCoveredFindingsPrunesStaleEntriesOfThatRootOnly) {
  auto store = load_conflict_exceptions(dir_.path());
  add_conflict_exception(*store, "/a", finding("x", 1, "keep"));
  add_conflict_exception(*store, "/a", finding("x", 5, "stale"));
  add_conflict_exception(*store, "/b", finding("x", 1, "keep"));
  add_conflict_exception(*store, "/a/", finding("x", 1, "keep"));

  std::vector<GitMarkerFinding> markers = {finding("x", 1, "keep"), finding("y", 2, "other")};
  ConflictVerdict verdict = filter_conflict_exceptions(*store, "/a", 0, markers);
  EXPECT_FALSE(verdict.allowed);
  EXPECT_EQ(verdict.summary, "Não é possível criar o commit: existem 1 marcador(es) de conflito no conteúdo preparado.");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].fingerprint, "other");
  EXPECT_EQ(paths_of(*store), (std::vector<std::string>{"x@/a", "x@/b", "x@/a/"}));
  EXPECT_EQ(json::decode_text<std::vector<StoredMarkerException>>(test::read_file(file())).size(), 3u);

  // Everything covered, one unmerged path: still blocked by the path alone.
  markers = {finding("x", 1, "keep")};
  verdict = filter_conflict_exceptions(*store, "/a", 1, markers);
  EXPECT_TRUE(markers.empty());
  EXPECT_EQ(verdict.summary, "Não é possível criar o commit: existem 1 arquivo(s) com conflitos não resolvidos.");

  // Nothing pruned: nothing written, even though a finding was filtered.
  fs::remove(file());
  markers = {finding("x", 1, "keep")};
  verdict = filter_conflict_exceptions(*store, "/a", 0, markers);
  EXPECT_TRUE(verdict.allowed);
  EXPECT_EQ(verdict.summary, kAllowedSummary);
  EXPECT_FALSE(fs::exists(file()));

  // A changed file (other fingerprint) keeps its finding and loses the entry;
  // no finding at all drops every entry of the root.
  markers = {finding("x", 1, "changed")};
  verdict = filter_conflict_exceptions(*store, "/a", 0, markers);
  EXPECT_EQ(markers.size(), 1u);
  EXPECT_EQ(paths_of(*store), (std::vector<std::string>{"x@/b", "x@/a/"}));
  markers.clear();
  verdict = filter_conflict_exceptions(*store, "/b", 0, markers);
  EXPECT_TRUE(verdict.allowed);
  EXPECT_EQ(paths_of(*store), (std::vector<std::string>{"x@/a/"}));
  EXPECT_EQ(json::decode_text<std::vector<StoredMarkerException>>(test::read_file(file())).size(), 1u);
}

TEST_F(ConflictStore, AFailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  auto store = load_conflict_exceptions(dir_.path());
  add_conflict_exception(*store, "/r", finding("a", 1, "f"));
  const std::string before = test::read_file(file());
  // The temporary file's place is taken by a folder: the write fails.
  fs::create_directories(dir_.path() / "git_conflict_exceptions.tmp" / "x");
  EXPECT_THROW(add_conflict_exception(*store, "/r", finding("b", 1, "f")), AppError);
  EXPECT_EQ(paths_of(*store).size(), 2u);
  EXPECT_EQ(test::read_file(file()), before);
}

}  // namespace
}  // namespace qv

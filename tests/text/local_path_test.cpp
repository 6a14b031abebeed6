#include "text/local_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::text {
namespace {

TEST(LocalPath, SplitsLikePosixComponents) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases{
      {"/home/u/a.txt", "/home/u", "a.txt"},
      {"/home/u/dir/", "/home/u", "dir"},
      {"/home/u/dir/.", "/home/u", "dir"},
      {"a.txt", "", "a.txt"},
      {"./a.txt", ".", "a.txt"},
      {"/a.txt", "/", "a.txt"},
      {"/x/./y", "/x", "y"},
      {"a\\b.txt", "", "a\\b.txt"},  // a backslash is part of the name here
      {"/home/..", "/home", std::nullopt},
      {"..", "", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"//.//", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const LocalPathParts parts = split_local_path(c.path);
    EXPECT_EQ(parts.parent, c.parent) << c.path;
    EXPECT_EQ(parts.name, c.name) << c.path;
  }
}

TEST(LocalPath, JoinAddsOneSeparator) {
  EXPECT_EQ(join_local_path("", "a"), "a");
  EXPECT_EQ(join_local_path("/", "a"), "/a");
  EXPECT_EQ(join_local_path("/x", "a"), "/x/a");
  EXPECT_EQ(join_local_path(".", "a"), "./a");
}

}  // namespace
}  // namespace qv::text

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "logging/log.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace qv::log {
namespace {

TEST(LogFile, LinesCarryTargetLevelAndFieldsAndFileStaysUnderLimit) {
  test::TempDir dir;
  configure({.level = Level::Info, .console = Console::None, .log_dir = dir.path(), .max_file_bytes = 2000});
  info("tervanel_osmeki_lib::storage", "primeira", {{"path", "/a b"}, {"count", 3}});
  debug("tervanel_osmeki_lib::storage", "abaixo do nível");
  const std::string first = test::read_file(dir / "Quorvalent.log");
  EXPECT_NE(first.find("[INFO][tervanel_osmeki_lib::storage] primeira path=/a b count=3\n"), std::string::npos);
  EXPECT_EQ(first.find("abaixo"), std::string::npos);

  for (int i = 0; i < 200; ++i) warn(kLib, "linha de enchimento", {{"i", i}});
  const auto size = std::filesystem::file_size(dir / "Quorvalent.log");
  EXPECT_LE(size, 2000u);
  EXPECT_GT(size, 0u);
  configure({.level = Level::Error, .console = Console::None});
}

// The log is the user's alone and is never reached through a link: a new
// file is made 0600 and an earlier version's 0644 one narrowed, while a link
// at the file's or the folder's name leaves the log without a file and what
// it leads to as it was.
TEST(LogFile, OwnerOnlyAndNeverThroughALink) {
  test::TempDir dir;
  const std::filesystem::path target = dir / "notes.txt";
  const std::filesystem::path target_folder = dir / "elsewhere";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& logs)> make;
    bool written;
  };
  const Case cases[] = {
      {"no file yet", [](const std::filesystem::path&) {}, true},
      {"an earlier version's 0644 file", [](const std::filesystem::path& logs) {
         std::filesystem::create_directories(logs);
         test::write_file(logs / "Quorvalent.log", "linha antiga\n");
         ::chmod((logs / "Quorvalent.log").c_str(), 0644);
       }, true},
      {"a link at the file's name", [&](const std::filesystem::path& logs) {
         std::filesystem::create_directories(logs);
         std::filesystem::create_symlink(target, logs / "Quorvalent.log");
       }, false},
      {"a link at the folder's name", [&](const std::filesystem::path& logs) {
         std::filesystem::create_directory_symlink(target_folder, logs);
       }, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(target, "minhas notas");
    std::filesystem::create_directories(target_folder);
    const std::filesystem::path logs = dir / std::to_string(++round) / "logs";
    std::filesystem::create_directories(logs.parent_path());
    c.make(logs);
    configure({.level = Level::Info, .console = Console::None, .log_dir = logs});
    info(kLib, "linha nova");
    configure({.level = Level::Error, .console = Console::None});
    EXPECT_EQ(test::read_file(target), "minhas notas");
    EXPECT_TRUE(std::filesystem::is_empty(target_folder));
    if (c.written) {
      EXPECT_EQ(test::mode_of(logs / "Quorvalent.log"), 0600u);
      EXPECT_NE(test::read_file(logs / "Quorvalent.log").find("linha nova"), std::string::npos);
    }
  }
}

// Starting over empties the open file in place: a link put at its name
// since it was opened is not written through.
TEST(LogFile, StartingOverEmptiesTheSameFile) {
  test::TempDir dir;
  const std::filesystem::path log = dir / "Quorvalent.log";
  const std::filesystem::path target = dir / "notes.txt";
  test::write_file(target, "minhas notas");
  configure({.level = Level::Info, .console = Console::None, .log_dir = dir.path(), .max_file_bytes = 400});
  info(kLib, "primeira");
  std::filesystem::rename(log, dir / "moved.log");
  std::filesystem::create_symlink(target, log);
  for (int i = 0; i < 20; ++i) info(kLib, "linha de enchimento", {{"i", i}});
  configure({.level = Level::Error, .console = Console::None});
  EXPECT_EQ(test::read_file(target), "minhas notas");
  const std::string kept = test::read_file(dir / "moved.log");
  EXPECT_EQ(kept.find("primeira"), std::string::npos) << "the file started over";
  EXPECT_NE(kept.find("i=19"), std::string::npos);
  EXPECT_LE(kept.size(), 400u);
}

}  // namespace
}  // namespace qv::log

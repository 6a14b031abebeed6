#include <gtest/gtest.h>

#include "logging/log.h"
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

}  // namespace
}  // namespace qv::log

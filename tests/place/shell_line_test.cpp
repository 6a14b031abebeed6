// Shell lines that run in a folder, run by a real POSIX shell: a folder of
// any characters is entered and never read as shell syntax, and each way of
// failing to enter it keeps the rest from running, as the callers that tell
// the failures apart expect.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "place/process.h"
#include "runtime/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

ProcessOutput run_sh(const std::string& line) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", line};
  SpawnResult<ProcessOutput> ran = run_and_capture(spec, std::chrono::seconds(30));
  if (!ran) throw std::runtime_error("sh did not start");
  return std::move(ran).value();
}

TEST(PlaceShellLine, EntersAFolderWhateverItsName) {
  test::TempDir dir;
  const std::filesystem::path folder = dir / "it's $(touch pwned) `x` ; ls";
  std::filesystem::create_directory(folder);
  for (const PlaceCdFailure mode : {PlaceCdFailure::SkipRest, PlaceCdFailure::SkipRestQuietly, PlaceCdFailure::Exit126}) {
    const ProcessOutput out = run_sh(place_shell_line(folder.string(), "pwd -P", mode));
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_EQ(out.stdout_bytes, std::filesystem::canonical(folder).string() + "\n");
    EXPECT_EQ(out.stderr_bytes, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST(PlaceShellLine, AFolderThatCannotBeEnteredSkipsTheRest) {
  test::TempDir dir;
  const std::string missing = (dir / "gone").string();
  struct Case {
    PlaceCdFailure mode;
    std::optional<int> exit_code;  // none: any failure status but 126
    bool cd_message;
  };
  const Case cases[] = {
      {PlaceCdFailure::SkipRest, std::nullopt, true},
      {PlaceCdFailure::SkipRestQuietly, std::nullopt, false},
      {PlaceCdFailure::Exit126, 126, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const ProcessOutput out = run_sh(place_shell_line(missing, "{ echo ran; exit 3; }", c.mode));
    EXPECT_EQ(out.stdout_bytes, "");
    ASSERT_TRUE(out.exit_code.has_value());
    if (c.exit_code) {
      EXPECT_EQ(*out.exit_code, *c.exit_code);
    } else {
      EXPECT_NE(*out.exit_code, 0);
      EXPECT_NE(*out.exit_code, 3);
      EXPECT_NE(*out.exit_code, 126);
    }
    EXPECT_EQ(!out.stderr_bytes.empty(), c.cd_message) << out.stderr_bytes;
  }
}

}  // namespace
}  // namespace qv

// The working file every local write goes through: private while it is
// filled, its final mode only once complete, never written through a link.
#include "runtime/working_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(WorkingFile, TheUmaskIsReadWithoutChangingIt) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0777}}) {
    const test::ScopedUmask umask(mask);
    EXPECT_EQ(process_umask(), mask);
    EXPECT_EQ(new_file_mode(), 0666 & ~mask);
    EXPECT_EQ(::umask(mask), mask) << "left as it was";
  }
}

TEST(WorkingFile, PrivateUntilCompleteThenItsFinalMode) {
  test::TempDir dir;
  const fs::path working = dir / ".w";
  const fs::path target = dir / "alvo";
  struct Case {
    mode_t mask;
    std::optional<mode_t> final_mode;
    mode_t expected;
  };
  for (const Case& c : {Case{0, std::nullopt, 0666}, Case{022, std::nullopt, 0644}, Case{077, std::nullopt, 0600},
                        Case{0, 0640, 0640}, Case{077, 0755, 0755}, Case{022, 04750, 04750}}) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mask << " " << c.expected);
    const test::ScopedUmask umask(c.mask);
    WorkingFile file;
    ASSERT_EQ(file.create(working.string()), 0);
    // Even with no umask at all, nobody else may open it while it is filled.
    EXPECT_EQ(test::mode_of(working), 0600u);
    if (c.final_mode) file.set_final_mode(*c.final_mode);
    ASSERT_EQ(::write(file.fd(), "x", 1), 1);
    EXPECT_EQ(test::mode_of(working), 0600u);
    ASSERT_EQ(file.place(target.string()), 0);
    EXPECT_EQ(test::mode_of(target), c.expected);
    EXPECT_FALSE(fs::exists(working));
  }
}

TEST(WorkingFile, NeverThroughALinkAndGoneUnlessPlaced) {
  test::TempDir dir;
  const fs::path elsewhere = dir / "elsewhere";
  test::write_file(elsewhere, "intacto");
  fs::create_symlink(elsewhere, dir / "link");
  {
    WorkingFile file;
    EXPECT_EQ(file.create((dir / "link").string()), EEXIST);
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link")) << "someone else's link stays";
  EXPECT_EQ(test::read_file(elsewhere), "intacto");
  {
    WorkingFile file;
    ASSERT_EQ(file.create((dir / ".w").string()), 0);
  }
  EXPECT_FALSE(fs::exists(dir / ".w"));
}

}  // namespace
}  // namespace qv

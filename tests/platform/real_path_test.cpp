#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// What the C library's realpath says of a path, in the same shape.
RealPath libc_real_path(const std::string& path) {
  RealPath expected;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    expected.error = errno;
    return expected;
  }
  expected.path = resolved.get();
  struct stat info;
  expected.directory = ::stat(expected.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  return expected;
}

void expect_as_libc(const std::string& path) {
  const RealPath expected = libc_real_path(path);
  const RealPath got = resolve_real_path(path);
  EXPECT_EQ(got.path, expected.path) << "path: \"" << path << "\"";
  EXPECT_EQ(got.error, expected.error) << "path: \"" << path << "\"";
  EXPECT_EQ(got.directory, expected.directory) << "path: \"" << path << "\"";
}

class RealPathTest : public ::testing::Test {
 protected:
  RealPathTest() {
    fs::create_directories(dir_ / "real" / "a" / "b");
    test::write_file(dir_ / "real" / "a" / "f.txt", "x");
    fs::create_directory_symlink("real/a", dir_ / "rel_link");
    fs::create_directory_symlink(dir_ / "real" / "a" / "b", dir_ / "abs_link");
    fs::create_directory_symlink("rel_link", dir_ / "chain");
    fs::create_symlink("real/a/f.txt", dir_ / "file_link");
    fs::create_symlink("missing", dir_ / "dangling");
    fs::create_symlink("loop2", dir_ / "loop1");
    fs::create_symlink("loop1", dir_ / "loop2");
    // Names the kernel writes specially elsewhere (an unlinked object's mark).
    fs::create_directory(dir_ / "odd (deleted)");
    fs::create_directory(dir_ / "with\nnewline");
  }

  std::string at(const std::string& relative) const { return (dir_.path() / relative).string(); }

  test::TempDir dir_;
};

// Every kind of spelling resolves exactly as realpath resolves it: the same
// name, or the same errno when it fails. Canonical spellings that pass
// through a link, or end at a file, must not be taken as they are written.
TEST_F(RealPathTest, ResolvesEveryPathAsTheCLibraryDoes) {
  const std::vector<std::string> relatives = {
      "real/a/b",      "real/a/b/",         "real//a/./b",    "real/a/b/..",     "real/a/b/../../a/b",
      "rel_link",      "rel_link/b",        "rel_link/..",    "rel_link/../a/b", "chain/b/",
      "abs_link",      "abs_link/../f.txt", "file_link",      "real/a/f.txt",    "real/a/f.txt/",
      "real/a/f.txt/x", "missing",          "missing/x",      "dangling",        "loop1",
      "loop1/x",       "odd (deleted)",     "odd (deleted)/", "with\nnewline",   "",
  };
  for (const std::string& relative : relatives) expect_as_libc(at(relative));
  for (const char* absolute : {"/", "//", "/.", "/..", "/proc/self/cwd", ""}) expect_as_libc(absolute);
}

TEST_F(RealPathTest, RelativePathsStartAtTheWorkingFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_ / "real" / "a");
  for (const char* relative : {"b", "./b/", "..", "../../rel_link/b", "f.txt", "missing", "."}) {
    expect_as_libc(relative);
  }
  fs::current_path(previous);
}

// The process's links to its open objects: an unlinked folder and a pipe
// resolve as realpath resolves them (to nothing).
TEST_F(RealPathTest, ObjectsWithoutAPathAreNotTakenFromTheKernel) {
  fs::create_directory(dir_ / "gone");
  const int gone = ::open((dir_ / "gone").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(gone, 0);
  fs::remove(dir_ / "gone");
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  for (const int fd : {gone, pipe_ends[0]}) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    expect_as_libc(path);
    EXPECT_TRUE(resolve_real_path(path).path.empty()) << path;
  }
  ::close(gone);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// Nothing is remembered between two resolutions: a folder swapped for a link
// to another one between them is seen at once, anywhere in the path.
TEST_F(RealPathTest, ASwappedLinkIsSeenByTheNextResolution) {
  fs::create_directories(dir_ / "slot" / "inner" / "leaf");
  fs::create_directories(dir_ / "other" / "inner" / "leaf");
  const std::string path = at("slot/inner/leaf");
  EXPECT_EQ(resolve_real_path(path).path, libc_real_path(at("slot/inner/leaf")).path);

  fs::rename(dir_ / "slot", dir_ / "slot.kept");
  fs::create_directory_symlink(dir_ / "other", dir_ / "slot");
  EXPECT_EQ(resolve_real_path(path).path, libc_real_path(at("other/inner/leaf")).path);

  fs::rename(dir_ / "other" / "inner", dir_ / "other" / "inner.kept");
  fs::create_directory_symlink(dir_ / "slot.kept" / "inner", dir_ / "other" / "inner");
  EXPECT_EQ(resolve_real_path(path).path, libc_real_path(at("slot.kept/inner/leaf")).path);

  fs::remove(dir_ / "slot");
  fs::rename(dir_ / "slot.kept", dir_ / "slot");
  EXPECT_EQ(resolve_real_path(path).path, libc_real_path(at("slot/inner/leaf")).path);
  fs::remove(dir_ / "slot" / "inner" / "leaf");
  const RealPath missing = resolve_real_path(path);
  EXPECT_TRUE(missing.path.empty());
  EXPECT_EQ(missing.error, ENOENT);
}

TEST(RealPath, APathHoldingNulIsRefused) {
  const RealPath result = resolve_real_path(std::string("/tmp\0/etc", 9));
  EXPECT_TRUE(result.path.empty());
  EXPECT_EQ(result.error, EINVAL);
}

}  // namespace
}  // namespace qv::platform

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "crash_doc.h"
#include "json/decode.h"
#include "logging/log.h"
#include "storage/json_store.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

constexpr std::size_t kPayload = 256 * 1024;

struct Writer {
  pid_t pid;
  int progress_fd;  // one line per completed save
};

Writer start_writer(const std::filesystem::path& path, std::uint64_t generation) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  const std::string from = std::to_string(generation);
  const std::string size = std::to_string(kPayload);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    execl(QV_STORE_CRASH_WRITER, QV_STORE_CRASH_WRITER, path.c_str(), from.c_str(), size.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Blocks until the writer has finished its first save, however slowly the
// machine starts it, so that every kill lands among later saves.
void wait_for_first_save(int fd) {
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') {
  }
}

// A writer killed at any moment leaves a store that loads as one complete
// document, never a torn one; when the store file itself is unusable the
// ".bak" restores it byte for byte.
TEST(StoreCrash, KilledWriterNeverLeavesATornStore) {
  test::TempDir dir;
  const std::filesystem::path path = dir / "profiles.json";
  const std::filesystem::path backup = path_with_suffix(path, ".bak");
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  std::uint64_t generation = 0;
  int recoveries = 0;

  for (int round = 0; round < 40; ++round) {
    const Writer writer = start_writer(path, generation);
    ASSERT_GT(writer.pid, 0);
    wait_for_first_save(writer.progress_fd);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(writer.pid, SIGKILL);
    close(writer.progress_fd);
    int status = 0;
    waitpid(writer.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    log::Capture capture;
    const test::CrashDoc doc = load_json_store<test::CrashDoc>(path, test::CrashDoc{});
    ASSERT_GT(doc.generation, generation);
    ASSERT_EQ(doc.payload.size(), kPayload);
    ASSERT_EQ(doc.payload.find_first_not_of(test::payload_char(doc.generation)), std::string::npos);
    if (!capture.records().empty()) {
      ++recoveries;
      EXPECT_EQ(test::read_file(path), test::read_file(backup));
    }
    generation = doc.generation;
  }
  EXPECT_GT(generation, 0u);
  std::printf("generations written: %llu, recoveries: %d\n", static_cast<unsigned long long>(generation), recoveries);
}

}  // namespace
}  // namespace qv

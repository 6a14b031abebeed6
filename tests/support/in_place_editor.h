// A process editing a file beside a call, the way another program (of
// another account, or of the same one) would: at the moment the test names,
// it opens the file and writes a few bytes into it in place, so that the
// file keeps its size, and, where asked, puts the file's access and
// modification times back as they were, as a program hiding its edit does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace qv::test {

class InPlaceEditor {
 public:
  InPlaceEditor();
  ~InPlaceEditor();
  InPlaceEditor(const InPlaceEditor&) = delete;
  InPlaceEditor& operator=(const InPlaceEditor&) = delete;

  // Starts the process editing `file`, as the account `as` (uid, gid) where
  // the test runs as root. It ends with the test process, even one that is
  // killed. False when none could start.
  bool start(const std::filesystem::path& file, std::optional<std::pair<uid_t, gid_t>> as = std::nullopt);
  // Stops the process and waits for it: true when it ended as it should.
  bool stop();

  // Has the process write `token` (at most 16 bytes) at the start of the
  // file once `at` has come, putting the times back with `hide`.
  void edit_at(std::chrono::steady_clock::time_point at, std::string_view token, bool hide);
  // Waits for the edit asked last: whether it was made (the file opened and
  // written), false when it could not be or the process did not answer
  // within `limit`.
  bool wait_edited(std::chrono::milliseconds limit);

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::atomic<int> answered{0};
    std::atomic<bool> made{false};
    std::atomic<std::int64_t> at{0};
    std::atomic<bool> hide{false};
    std::atomic<std::uint32_t> length{0};
    char token[16];
    char path[4096];
  };
  Shared* shared_ = nullptr;
  pid_t pid_ = 0;
};

}  // namespace qv::test

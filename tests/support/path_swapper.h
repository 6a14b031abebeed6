// A process racing a call the way a hostile program on the same machine
// would: it exchanges two names (renameat2 with RENAME_EXCHANGE), or moves
// one name to the other and back, in a tight loop until stopped, as a given
// account.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace qv::test {

class PathSwapper {
 public:
  PathSwapper();
  ~PathSwapper();
  PathSwapper(const PathSwapper&) = delete;
  PathSwapper& operator=(const PathSwapper&) = delete;

  enum class Mode : std::uint8_t {
    Exchange,  // `a` and `b` trade places
    Move,      // `a` goes to `b` (which must be free) and comes back
  };

  // Starts a process exchanging `a` and `b` (or moving `a`), as the account
  // `as` (uid, gid) where the test runs as root, else as the test's own. It
  // ends with the test process, even one that is killed; a Move leaves `a`
  // in its place when stopped. False when none could start.
  bool start(const std::filesystem::path& a, const std::filesystem::path& b,
             std::optional<std::pair<uid_t, gid_t>> as = std::nullopt, Mode mode = Mode::Exchange);
  bool running() const { return pid_ > 0; }
  // Stops the process and waits for it: true when it ended as it should.
  bool stop();
  // How many exchanges went through since the start or the last reset.
  std::uint64_t swaps() const;
  void reset_swaps();

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> swaps{0};
  };
  Shared* shared_ = nullptr;
  pid_t pid_ = 0;
};

}  // namespace qv::test

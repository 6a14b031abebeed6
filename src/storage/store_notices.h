// What the loads of the stores found that the user must be told: a store file
// that could not be read, kept beside it under a name of its own while its
// backup took its place, or damaged records that a journal left out. The
// loads add them as they happen (at start-up, or at a store's first use);
// the application hands them to the user at the next answer it gives a
// window, since a load at start-up happens before any window could listen.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The event that carries one notice to a window.
inline constexpr std::string_view kStoreDamagedEvent = "storage://damaged";

struct StoreNotice {
  // The file found damaged.
  std::filesystem::path path;
  // Where its damaged bytes are kept.
  std::filesystem::path damaged_copy;
  // The backup whose content took its place; none when what could be read
  // of the file was kept and only its damaged part left out.
  std::optional<std::filesystem::path> backup;
  // The sentence the user reads, naming the files.
  std::string message;
};

// Any thread may add and take.
class StoreNotices {
 public:
  void add(StoreNotice notice);
  // The notices added and not taken yet, oldest first.
  std::vector<StoreNotice> take();
  // Whether there is any to take: a cheap look, for every answer.
  bool pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::vector<StoreNotice> notices_;
  std::atomic<bool> pending_{false};
};

}  // namespace qv

// What the loads of the stores found that the user must be told: a store file
// that could not be read, kept beside it under a name of its own while its
// backup took its place, or damaged records that a journal left out. The
// loads add them as they happen (at start-up, or at a store's first use);
// the application hands them to the user at the next answer it gives a
// window, since a load at start-up happens before any window could listen.
//
// The application's notices are kept in a file of the data folder as well,
// from before the change they tell of until a window was told: a start that
// ends before then (killed, or without a window) leaves them to the next
// start, which tells them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The event that carries one notice to a window.
inline constexpr std::string_view kStoreDamagedEvent = "storage://damaged";
// The file of the data folder that keeps the notices not told yet.
inline constexpr std::string_view kStoreNoticesFile = "store-notices.json";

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

  friend bool operator==(const StoreNotice&, const StoreNotice&) = default;
};

// Any thread may add and take.
class StoreNotices {
 public:
  // Notices kept in memory alone.
  StoreNotices() = default;
  // Notices kept in `file` too. Those an earlier start left there are
  // pending from the start, but for any whose copy is gone: the change it
  // was to tell of never happened (or the user has dealt with it).
  explicit StoreNotices(std::filesystem::path file);

  // Records a notice; one kept in a file is on disk when this returns,
  // before the change it tells of is made. Throws AppError, naming the
  // file, when it cannot be kept: nothing is recorded then.
  void add(StoreNotice notice);
  // Takes back the notice of the copy at `damaged_copy`: the change it
  // told of was undone.
  void withdraw(const std::filesystem::path& damaged_copy);
  // Hands each notice to `tell`, oldest first; those it told (true) go, the
  // others wait for the next time.
  void hand_over(const std::function<bool(const StoreNotice&)>& tell);
  // The notices added and not told yet, oldest first; they count as told.
  std::vector<StoreNotice> take();
  // Whether there is any to take: a cheap look, for every answer.
  bool pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  // Writes the notices of memory to the file (lock held). Throws AppError.
  void keep_locked();
  // keep_locked(), a failure logged: the notices told stay in the file, to
  // be told again rather than never.
  void keep_told_locked();

  std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  std::vector<StoreNotice> notices_;
  // Handed out to be told, not told yet.
  std::vector<StoreNotice> telling_;
  std::atomic<bool> pending_{false};
};

}  // namespace qv

#include "local/path_locks.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace qv::local_detail {
namespace {

// The paths currently held; a waiter sleeps until its path is released.
struct Table {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> held;
};

Table& table() {
  static Table* instance = new Table();
  return *instance;
}

}  // namespace

PathLocks::PathLocks(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {
  std::sort(paths_.begin(), paths_.end());
  paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
  Table& t = table();
  std::unique_lock lock(t.mutex);
  for (const auto& path : paths_) {
    t.released.wait(lock, [&] { return !t.held.contains(path.native()); });
    t.held.insert(path.native());
  }
}

PathLocks::~PathLocks() {
  Table& t = table();
  {
    std::lock_guard lock(t.mutex);
    for (const auto& path : paths_) t.held.erase(path.native());
  }
  t.released.notify_all();
}

}  // namespace qv::local_detail

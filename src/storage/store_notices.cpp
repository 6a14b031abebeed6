#include "storage/store_notices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "json/decode.h"
#include "logging/log.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "storage/file_replace.h"
#include "storage/json_store.h"

namespace qv {
namespace {

// A notice as its file keeps it.
struct KeptNotice {
  std::string path;
  std::string damaged_copy;
  std::optional<std::string> backup;
  std::string message;
};

}  // namespace
}  // namespace qv

template <>
struct qv::json::Codec<qv::KeptNotice> : qv::json::Record<qv::KeptNotice> {
  static constexpr std::string_view name = "StoreNotice";
  static constexpr auto fields = std::tuple{
      Field{"path", &KeptNotice::path},
      Field{"damagedCopy", &KeptNotice::damaged_copy},
      Field{"backup", &KeptNotice::backup},
      Field{"message", &KeptNotice::message},
  };
};

namespace qv {

StoreNotices::StoreNotices(std::filesystem::path file) : file_(std::move(file)) {
  // What a start ended while writing the file left: the file itself holds
  // the notices before that write.
  ::unlink(path_with_suffix(*file_, ".tmp").c_str());
  UniqueFd fd(::open(file_->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return;
  std::string bytes;
  if (read_whole_fd(fd.get(), bytes) != 0) return;
  std::vector<KeptNotice> kept;
  try {
    kept = json::decode_text<std::vector<KeptNotice>>(bytes);
  } catch (const json::Error& failure) {
    // Nothing it held can be told; the next notice writes the file anew.
    log::warn(log::kStorage, "avisos de arquivos danificados ilegíveis", {{"path", *file_}, {"error", failure.what()}});
    return;
  }
  for (KeptNotice& notice : kept) {
    struct stat info {};
    if (::lstat(notice.damaged_copy.c_str(), &info) != 0) continue;
    notices_.push_back(StoreNotice{std::move(notice.path), std::move(notice.damaged_copy),
                                   notice.backup ? std::optional<std::filesystem::path>(*notice.backup) : std::nullopt,
                                   std::move(notice.message)});
  }
  pending_.store(!notices_.empty(), std::memory_order_release);
}

void StoreNotices::keep_locked() {
  if (!file_) return;
  if (telling_.empty() && notices_.empty()) {
    if (::unlink(file_->c_str()) == 0) {
      sync_parent_folder(*file_);
    } else if (errno != ENOENT) {
      throw_io_errno(errno);
    }
    return;
  }
  std::vector<KeptNotice> kept;
  kept.reserve(telling_.size() + notices_.size());
  for (const std::vector<StoreNotice>* list : {&telling_, &notices_}) {
    for (const StoreNotice& notice : *list) {
      kept.push_back(KeptNotice{notice.path.string(), notice.damaged_copy.string(),
                                notice.backup ? std::optional<std::string>(notice.backup->string()) : std::nullopt,
                                notice.message});
    }
  }
  // One rename over the file: at every moment it holds the notices before
  // or after this change, never none.
  replace_file_by_rename(*file_, path_with_suffix(*file_, ".tmp"), json::write_pretty(json::encode(kept)));
}

void StoreNotices::keep_told_locked() {
  try {
    keep_locked();
  } catch (const AppError& failure) {
    log::warn(log::kStorage, "avisos já dados não puderam ser retirados do arquivo",
              {{"path", *file_}, {"error", failure.message}});
  }
}

void StoreNotices::add(StoreNotice notice) {
  std::lock_guard lock(mutex_);
  notices_.push_back(std::move(notice));
  try {
    keep_locked();
  } catch (const AppError&) {
    notices_.pop_back();
    throw;
  }
  pending_.store(true, std::memory_order_release);
}

void StoreNotices::withdraw(const std::filesystem::path& damaged_copy) {
  std::lock_guard lock(mutex_);
  const auto names = [&](const StoreNotice& notice) { return notice.damaged_copy == damaged_copy; };
  if (std::erase_if(notices_, names) + std::erase_if(telling_, names) == 0) return;
  // Left in the file, it names a copy that is not there: the next start
  // drops it.
  keep_told_locked();
  pending_.store(!notices_.empty(), std::memory_order_release);
}

void StoreNotices::hand_over(const std::function<bool(const StoreNotice&)>& tell) {
  std::vector<StoreNotice> held;
  {
    std::lock_guard lock(mutex_);
    if (notices_.empty()) return;
    // Each is handed to one caller: two windows answered at once do not
    // both hear of it. The file keeps it until it is told.
    held = std::exchange(notices_, {});
    telling_.insert(telling_.end(), held.begin(), held.end());
    pending_.store(false, std::memory_order_release);
  }
  // Told without the lock: telling may wait on the window's reader, and a
  // store's read meanwhile adds its notice.
  std::vector<bool> told(held.size(), false);
  for (std::size_t i = 0; i < held.size(); ++i) told[i] = tell(held[i]);
  std::lock_guard lock(mutex_);
  std::vector<StoreNotice> untold;
  bool any_told = false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto at = std::find(telling_.begin(), telling_.end(), held[i]);
    // Withdrawn meanwhile: the change it told of was undone.
    if (at == telling_.end()) continue;
    telling_.erase(at);
    any_told = any_told || told[i];
    if (!told[i]) untold.push_back(std::move(held[i]));
  }
  notices_.insert(notices_.begin(), std::make_move_iterator(untold.begin()), std::make_move_iterator(untold.end()));
  if (any_told) keep_told_locked();
  pending_.store(!notices_.empty(), std::memory_order_release);
}

std::vector<StoreNotice> StoreNotices::take() {
  std::vector<StoreNotice> taken;
  hand_over([&](const StoreNotice& notice) {
    taken.push_back(notice);
    return true;
  });
  return taken;
}

}  // namespace qv

#include "storage/store_notices.h"

#include <utility>

namespace qv {

void StoreNotices::add(StoreNotice notice) {
  std::lock_guard lock(mutex_);
  notices_.push_back(std::move(notice));
  pending_.store(true, std::memory_order_release);
}

std::vector<StoreNotice> StoreNotices::take() {
  std::lock_guard lock(mutex_);
  pending_.store(false, std::memory_order_release);
  return std::exchange(notices_, {});
}

}  // namespace qv

#include "rpc/stderr_collector.h"

namespace qv::rpc {

StderrCollector::StderrCollector(std::string thread_name, std::unique_ptr<Transport> source, std::size_t limit)
    : source_(std::move(source)), limit_(limit) {
  thread_ = NamedThread(std::move(thread_name), [this] { run(); });
}

StderrCollector::~StderrCollector() {
  stop_.cancel();
  thread_.join();
}

void StderrCollector::run() {
  char chunk[8192];
  for (;;) {
    const ReadResult read = source_->read(chunk, sizeof chunk, stop_);
    if (read.status != ReadResult::Status::Data) break;
    std::lock_guard lock(mutex_);
    kept_.append(chunk, read.size);
    // Trimmed once it holds twice the limit, so the front is not moved for
    // every piece.
    if (kept_.size() > 2 * limit_) kept_.erase(0, kept_.size() - limit_);
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_changed_.notify_all();
}

std::string StderrCollector::tail() const {
  std::lock_guard lock(mutex_);
  return kept_.size() > limit_ ? kept_.substr(kept_.size() - limit_) : kept_;
}

bool StderrCollector::wait_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return ended_changed_.wait_for(lock, timeout, [&] { return ended_; });
}

}  // namespace qv::rpc

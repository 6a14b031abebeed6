#include "rpc/stderr_collector.h"

namespace qv::rpc {

StderrCollector::StderrCollector(std::string thread_name, std::unique_ptr<Transport> source, std::size_t limit,
                                 StderrLineHandler on_line)
    : source_(std::move(source)), limit_(limit), on_line_(std::move(on_line)) {
  thread_ = NamedThread(std::move(thread_name), [this] { run(); });
}

StderrCollector::~StderrCollector() {
  stop_.cancel();
  thread_.join();
}

bool StderrCollector::deliver_lines(bool at_end) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line_.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(line_.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!on_line_(line)) return false;
  }
  line_.erase(0, start);
  if (at_end && !line_.empty()) {
    const bool go_on = on_line_(line_);
    line_.clear();
    return go_on;
  }
  // A line that never ends is cut into pieces of the kept size, so a child
  // cannot grow this buffer without bound.
  if (line_.size() > limit_) {
    const bool go_on = on_line_(line_);
    line_.clear();
    return go_on;
  }
  return true;
}

void StderrCollector::run() {
  char chunk[8192];
  for (;;) {
    const ReadResult read = source_->read(chunk, sizeof chunk, stop_);
    if (read.status != ReadResult::Status::Data) {
      if (on_line_ && read.status == ReadResult::Status::End) deliver_lines(true);
      break;
    }
    {
      std::lock_guard lock(mutex_);
      kept_.append(chunk, read.size);
      // Trimmed once it holds twice the limit, so the front is not moved for
      // every piece.
      if (kept_.size() > 2 * limit_) kept_.erase(0, kept_.size() - limit_);
    }
    if (on_line_) {
      line_.append(chunk, read.size);
      if (!deliver_lines(false)) break;
    }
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

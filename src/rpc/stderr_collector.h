// Keeps the last bytes a child wrote to its error stream, read on a thread of
// their own so the child never stalls on a full pipe, for the message shown
// when the child fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rpc/transport.h"
#include "runtime/cancellation.h"
#include "runtime/named_thread.h"

namespace qv::rpc {

inline constexpr std::size_t kDefaultStderrTail = 64 * 1024;

// Sees each line of the stream as it completes (its line feed and a carriage
// return right before it removed; a last line without one at the end, as it
// is); returning
// false stops the reading there.
using StderrLineHandler = std::function<bool(std::string_view line)>;

class StderrCollector {
 public:
  // Reads `source` until its end on a thread named `thread_name`, keeping
  // the last `limit` bytes.
  StderrCollector(std::string thread_name, std::unique_ptr<Transport> source, std::size_t limit = kDefaultStderrTail,
                  StderrLineHandler on_line = nullptr);
  // Stops reading and waits for the thread.
  ~StderrCollector();
  StderrCollector(const StderrCollector&) = delete;
  StderrCollector& operator=(const StderrCollector&) = delete;

  // The last bytes read, at most `limit` of them.
  std::string tail() const;
  // Waits up to `timeout` for the end of the stream; true once it has come.
  bool wait_ended(std::chrono::milliseconds timeout) const;

 private:
  void run();
  // Hands the whole lines of `line_` to on_line_; false once it said stop.
  bool deliver_lines(bool at_end);

  std::unique_ptr<Transport> source_;
  const std::size_t limit_;
  CancellationToken stop_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_changed_;
  std::string kept_;
  StderrLineHandler on_line_;
  std::string line_;
  bool ended_ = false;
  NamedThread thread_;
};

}  // namespace qv::rpc

// A time limit on database work, kept by the process-wide timer: when it
// passes first, it stops the work through a token, the way a user's
// cancellation does, and says afterwards that it was the limit.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/cancellation.h"
#include "runtime/timer.h"

namespace qv {

// Cancels `stop` when the limit passes before this goes; fired() tells
// a stop of the limit from one of the user.
class QueryTimeLimit {
 public:
  QueryTimeLimit(const CancellationToken& stop, std::chrono::milliseconds limit);
  QueryTimeLimit(const QueryTimeLimit&) = delete;
  QueryTimeLimit& operator=(const QueryTimeLimit&) = delete;
  ~QueryTimeLimit();
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<std::atomic<bool>> fired_;
  TimerHandle deadline_;
};

}  // namespace qv

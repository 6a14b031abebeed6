#include "database/time_limit.h"

#include "runtime/deadline.h"
#include "runtime/task_pool.h"

namespace qv {

QueryTimeLimit::QueryTimeLimit(const CancellationToken& stop, std::chrono::milliseconds limit)
    : fired_(std::make_shared<std::atomic<bool>>(false)),
      deadline_(timer().schedule(deadline_after(limit), [fired = fired_, stop] {
        *fired = true;
        // Stopping runs the token's callbacks, which ask the server to cancel:
        // too slow for the timer's thread.
        task_pool().spawn([stop] { stop.cancel(); });
      })) {}

// The handle's end cancels the deadline, or waits for it if it is firing.
QueryTimeLimit::~QueryTimeLimit() = default;

}  // namespace qv

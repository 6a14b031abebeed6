// What the probe and the lint share when they run a short-lived process: a
// time limit that stops the process when it passes, and bounded reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "runtime/cancellation.h"
#include "runtime/timer.h"

namespace qv {

class ByteReader;

class ProcessDeadline {
 public:
  // Cancels `stop` (which ends the process and wakes its reads) once
  // `limit` has passed.
  ProcessDeadline(const CancellationToken& stop, std::chrono::milliseconds limit);
  ProcessDeadline(const ProcessDeadline&) = delete;
  ProcessDeadline& operator=(const ProcessDeadline&) = delete;
  ~ProcessDeadline();
  // Disarms the limit; whether it had passed.
  bool finish();

 private:
  std::shared_ptr<std::atomic<bool>> passed_;
  TimerHandle timer_;
};

// Reads until the end of the stream or `limit` bytes. Throws what the reader
// throws.
std::string read_up_to(ByteReader& reader, std::size_t limit);

}  // namespace qv

// What an execution tells of a response body while it arrives, so that a
// copy can be written meanwhile (the history's body file) straight from the
// buffer that receives it. Called on the transfer's thread, in this order:
// begin once, arrived any number of times, then ended or abandon.
#pragma once

#include <cstddef>

namespace qv {

class ApiBodyObserver {
 public:
  virtual ~ApiBodyObserver() = default;

  // The kept body goes to `buffer`, which stays where it is, with what has
  // arrived unchanged, until ended (and then as long as the result holds
  // it) or abandon; `expected` is the length the response declared.
  virtual void begin(const char* buffer, std::size_t expected) = 0;
  // The first `size` bytes are in.
  virtual void arrived(std::size_t size) = 0;
  // The body is complete at `size` bytes; the buffer lives on in the
  // result's history body, unless abandon follows.
  virtual void ended(std::size_t size) = 0;
  // The buffer is about to move, change or go: returns once nothing reads
  // it any more. No copy comes of it.
  virtual void abandon() = 0;
};

}  // namespace qv

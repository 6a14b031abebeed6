// The byte stream under a message channel: a local child's pipes, a socket,
// or (through another implementation of the same interface) the standard
// streams of a remote child on an SSH channel.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "runtime/cancellation.h"
#include "runtime/unique_fd.h"

namespace qv::rpc {

struct ReadResult {
  enum class Status {
    Data,     // `size` bytes were read
    End,      // the peer ended its stream
    Stopped,  // the stop token was cancelled
    Failed,   // the read failed with `error` (an errno)
  };
  Status status = Status::End;
  std::size_t size = 0;
  int error = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Waits until bytes arrive and reads up to `size` of them, or returns as
  // soon as `stop` is cancelled. One reader at a time.
  virtual ReadResult read(char* buffer, std::size_t size, const CancellationToken& stop) = 0;
  // Writes every byte. False when the peer is gone, the write failed or the
  // transport was closed, also while a write waits for room. Writers call it
  // one at a time.
  virtual bool write(std::string_view bytes) = 0;
  // Writes every byte when the peer has room for them now and returns true;
  // false when nothing was written because that would wait (or the
  // transport cannot tell), and when the write failed, which a write()
  // after it finds as well. Only for short messages, at most kWriteNowBytes.
  // Writers call it one at a time, as they call write().
  static constexpr std::size_t kWriteNowBytes = 4096;
  virtual bool write_now(std::string_view bytes) {
    (void)bytes;
    return false;
  }
  // Ends the writing side: the peer sees the end of its input and a write
  // waiting for room gives up. Idempotent; may be called from any thread.
  virtual void close() = 0;
};

// A pair of descriptors, either of which may be absent (a transport that
// only reads serves a child's error stream).
class FdTransport final : public Transport {
 public:
  // With `read_after_stop`, a read whose stop token is cancelled still
  // returns what is already waiting on the descriptor, up to about that many
  // bytes in all, before it reports the stop: what a stopped child wrote
  // before it went is not lost, and nothing outside its group can keep a
  // stopped reader busy. Without it a stop is reported at once.
  FdTransport(UniqueFd read_fd, UniqueFd write_fd, std::size_t read_after_stop = 0);
  ~FdTransport() override;

  ReadResult read(char* buffer, std::size_t size, const CancellationToken& stop) override;
  bool write(std::string_view bytes) override;
  bool write_now(std::string_view bytes) override;
  void close() override;

 private:
  // With write_mutex_ held and SIGPIPE held back.
  bool write_locked(std::string_view bytes);

  UniqueFd read_fd_;
  UniqueFd write_fd_;
  // What reads may still take once stopped; one reader at a time.
  std::size_t read_after_stop_;
  // Readable once close() has begun, waking a write that waits for room.
  UniqueFd closing_fd_;
  std::mutex write_mutex_;
  bool closed_ = false;
};

}  // namespace qv::rpc

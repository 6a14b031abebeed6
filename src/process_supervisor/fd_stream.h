// Byte streams over file descriptors (pipes of local children), and the
// random pick between two sources that are ready at the same moment.
#pragma once

#include <signal.h>

#include <optional>
#include <span>
#include <string_view>

#include "process_supervisor/supervisor.h"
#include "ssh/transport.h"

namespace qv {

// With a stop token, a read waiting for bytes returns the end of the stream
// as soon as the token is cancelled, even when some other process still
// holds the pipe's writing end open; bytes already waiting in the pipe are
// read first, up to 64 KiB.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(UniqueFd fd) : fd_(std::move(fd)) {}
  FdReader(UniqueFd fd, CancellationToken stop) : fd_(std::move(fd)), stop_(std::move(stop)) {}
  std::size_t read(std::span<char> buffer) override;

 private:
  static constexpr std::size_t kReadAfterStopBytes = 64 * 1024;
  UniqueFd fd_;
  std::optional<CancellationToken> stop_;
  std::size_t read_after_stop_ = 0;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  // A reader that went away is an error (EPIPE), never a signal.
  void write_all(std::string_view bytes) override;
  bool write_now(std::string_view bytes) override;
  void close() override { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// A fair coin for "both ready at once: either may go first".
bool coin_flip();

}  // namespace qv

// Byte streams over file descriptors (pipes of local children), and the
// random pick between two sources that are ready at the same moment.
#pragma once

#include <signal.h>

#include <span>
#include <string_view>

#include "process_supervisor/supervisor.h"
#include "ssh/transport.h"

namespace qv {

class FdReader final : public ByteReader {
 public:
  explicit FdReader(UniqueFd fd) : fd_(std::move(fd)) {}
  std::size_t read(std::span<char> buffer) override;

 private:
  UniqueFd fd_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  // A reader that went away is an error (EPIPE), never a signal.
  void write_all(std::string_view bytes) override;
  void close() override { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// A fair coin for "both ready at once: either may go first".
bool coin_flip();

}  // namespace qv

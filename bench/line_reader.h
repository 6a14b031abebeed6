// The lines a child process writes, for the benchmarks that drive
// quorvalent-headless over a pipe: read in chunks, handed out in place.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace qv::bench {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its newline, valid until the next call; false at
  // the end of output.
  bool next(std::string_view& line) {
    if (consumed_ > 0) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }
    std::size_t scanned = 0;
    for (;;) {
      const std::size_t end = buffer_.find('\n', scanned);
      if (end != std::string::npos) {
        line = std::string_view(buffer_).substr(0, end);
        consumed_ = end + 1;
        return true;
      }
      scanned = buffer_.size();
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace qv::bench

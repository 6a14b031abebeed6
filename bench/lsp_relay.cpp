// The least a tool of quorvalent-headless's shape can do between a client and
// a language server, as the floor of a document change's time: the main
// thread reads a line (one message's JSON) and hands it to a worker thread,
// as an asynchronous command is handed to the pool; the worker frames it to
// the server and answers the line; a reader thread turns each frame from the
// server into a line of its own. No JSON is read or built, nothing is
// checked. The server runs beside it, started by the benchmark, which passes
// the descriptors of its standard input and output.
//
//   bench_lsp_relay TO_SERVER_FD FROM_SERVER_FD
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/fd_io.h"
#include "runtime/named_thread.h"

namespace {

constexpr std::string_view kAnswer = "{\"ok\":null}\n";

class Relay {
 public:
  Relay(int to_server, int from_server) : to_server_(to_server), from_server_(from_server) {}

  void run() {
    qv::NamedThread worker("relay-work", [this] { work(); });
    qv::NamedThread reader("relay-read", [this] { read_frames(); });
    std::string pending;
    char chunk[1 << 16];
    for (;;) {
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      (void)::poll(&ready, 1, -1);
      const ssize_t n = qv::read_retrying(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) std::_Exit(0);
      pending.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        {
          std::lock_guard lock(mutex_);
          queue_.push_back(pending.substr(0, end));
        }
        ready_.notify_one();
      }
    }
  }

 private:
  void out(std::string_view line) {
    std::lock_guard lock(out_mutex_);
    if (qv::write_all_fd(STDOUT_FILENO, line) != 0) std::_Exit(1);
  }

  void work() {
    for (;;) {
      std::string body;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        body = std::move(queue_.front());
        queue_.pop_front();
      }
      const std::string header = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      const std::string_view frame[] = {header, body};
      if (qv::write_all_fd(to_server_, frame) != 0) std::_Exit(1);
      out(kAnswer);
    }
  }

  void read_frames() {
    std::string buffer;
    char chunk[1 << 16];
    const auto fill = [&] {
      const ssize_t n = qv::read_retrying(from_server_, chunk, sizeof chunk);
      if (n <= 0) std::_Exit(0);
      buffer.append(chunk, static_cast<std::size_t>(n));
    };
    for (;;) {
      std::size_t header_end;
      while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) fill();
      const std::size_t colon = buffer.find(':');
      const std::size_t length = std::stoul(buffer.substr(colon + 1, header_end - colon - 1));
      while (buffer.size() < header_end + 4 + length) fill();
      out(buffer.substr(header_end + 4, length) + "\n");
      buffer.erase(0, header_end + 4 + length);
    }
  }

  int to_server_;
  int from_server_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  std::mutex out_mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_lsp_relay TO_SERVER_FD FROM_SERVER_FD\n");
    return 2;
  }
  Relay(std::atoi(argv[1]), std::atoi(argv[2])).run();
}

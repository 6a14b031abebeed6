// An HTTP/1.1 server on 127.0.0.1 whose answers a test writes byte by byte,
// for what a real server will not do on request: an exact chunked body, a
// declared length it never sends, silence, a connection reset in the middle
// of a body. Each connection runs on its own thread and serves requests one
// after another until the handler closes it or the client goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

class ScriptedHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    // Names lower-cased, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header, by its lower-case name.
    std::optional<std::string> header(std::string_view lower_name) const;
  };

  class Connection {
   public:
    explicit Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
    // Writes all of `bytes`; false once the client has gone.
    bool write(std::string_view bytes);
    // A complete answer with Content-Length.
    bool respond(int status, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers = {});
    // Says nothing more until the server stops.
    void stall();
    // Ends the connection with a reset (RST) instead of a close.
    void reset();
    // Ends the connection after this answer.
    void close() { open_ = false; }
    bool open() const { return open_; }

   private:
    int fd_;
    int stop_fd_;
    bool open_ = true;
  };

  using Handler = std::function<void(const Request&, Connection&)>;

  explicit ScriptedHttpServer(Handler handler);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // Every request read so far, oldest first.
  std::vector<Request> requests() const;
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int stop_fd_ = -1;
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace qv::test

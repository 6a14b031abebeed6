// TCP sockets on 127.0.0.1 for the test relays and peers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::test {

// A socket connected to `port` on 127.0.0.1, without Nagle's delay; -1
// where the connection was refused.
int connect_loopback(std::uint16_t port);

// A socket listening on a free port of 127.0.0.1, which goes to `port`.
// Throws std::runtime_error where none can be had.
int listen_loopback(std::uint16_t& port, int backlog);

// Accepts connections on a free port of 127.0.0.1 and serves each on a
// thread of its own, until stop().
class LoopbackServer {
 public:
  // `serve` gets each accepted socket, which it owns.
  LoopbackServer(std::function<void(int client)> serve, int backlog);
  ~LoopbackServer() { stop([] {}); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Readable once the server stops: the serving threads poll it too.
  int stop_fd() const { return wake_; }
  // Stops accepting, runs `unblock` (which wakes serving threads blocked on
  // their sockets) and waits for every serving thread. Once only.
  void stop(const std::function<void()>& unblock);

 private:
  void accept_loop();

  std::function<void(int)> serve_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  bool stopped_ = false;
};

}  // namespace qv::test

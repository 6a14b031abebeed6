// A TCP relay on 127.0.0.1 in front of a real server, for tests of what a
// client does when the network misbehaves: it passes bytes both ways, can
// stall (accept connections and hold every byte back) and can cut (close
// every connection it carries).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::test {

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }

  // Holds back every byte from now on, in both directions, until resumed.
  void stall();
  void resume();
  // Closes every connection carried so far; new ones are carried as before.
  void cut();
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Carries the connections accepted from now on to another port.
  void retarget(std::uint16_t target_port) { target_port_ = target_port; }

 private:
  struct Link;
  void accept_loop();
  void pump(std::shared_ptr<Link> link, int from, int to);

  std::atomic<std::uint16_t> target_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: readable once the relay stops
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qv::test

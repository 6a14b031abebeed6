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

#include "support/loopback.h"

namespace qv::test {

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return server_.port(); }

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
  void serve(int client);
  void pump(const std::shared_ptr<Link>& link, int from, int to);

  std::atomic<std::uint16_t> target_port_;
  std::atomic<bool> stalled_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Link>> links_;
  // Last: it stops (and its threads end) before the members above go.
  LoopbackServer server_;
};

}  // namespace qv::test

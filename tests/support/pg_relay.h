// A PostgreSQL relay on 127.0.0.1 in front of a plain server, for tests of
// what the driver makes of the ways proxies and networks hand it the
// server's answers. Towards its clients it speaks TLS (with the test
// authority's server certificate, QV_TEST_TLS_CERT_FILE and
// QV_TEST_TLS_KEY_FILE) or plain PostgreSQL; it passes the server's output
// on as each read of it comes, or gathers what comes within a window into
// one write (as a proxy does whose upstream groups the server's output);
// and from a mark in what a client sends on, it can make one of the
// server's messages announce a length one byte past its end, put a
// notice of 17 MiB before one, fall silent from one message on, keeping
// the connection open, or from one message on pass a byte at a time, slowly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace qv::test {

class PgRelay {
 public:
  enum class Fault {
    None,
    // The message's length field says one byte more than it holds.
    LengthPastMessage,
    // Nothing from this message on reaches the client.
    Silence,
    // A notice of 17 MiB goes before the message.
    LargeNoticeBefore,
    // From this message on, the server's bytes reach the client one at a
    // time, each a moment (Options::trickle) after the one before: a server
    // that is never silent for long, yet never done.
    Trickle,
  };
  // The fault for the server's message `index` (0: the first after the
  // mark), of `type`.
  using FaultPlan = std::function<Fault(std::size_t index, char type)>;

  struct Options {
    std::uint16_t server_port = 0;
    bool tls = true;
    // 0: each read of the server's output goes on at once; otherwise what
    // comes within this long of its first byte goes in one write.
    std::chrono::milliseconds gather{0};
    // Each byte of the server's output in a write (a TLS record) of its own.
    bool drip = false;
    // The pause before each byte a Trickle fault lets through.
    std::chrono::milliseconds trickle{200};
  };

  explicit PgRelay(Options options);
  ~PgRelay();
  PgRelay(const PgRelay&) = delete;
  PgRelay& operator=(const PgRelay&) = delete;

  std::uint16_t port() const { return server_->port(); }

  // On the first connection whose client sends `mark` from now on, the
  // server's messages after it are counted and each gets the fault `plan`
  // gives it (a connection that met an earlier mark counts afresh). Links
  // already silent stay so.
  void arm(std::string mark, FaultPlan plan);
  void disarm();
  // The types of the server's messages counted on the last connection that
  // met the mark, in order.
  std::vector<char> counted() const;

 private:
  struct Link;
  void serve(int client);

  Options options_;
  void* tls_context_ = nullptr;  // SSL_CTX
  mutable std::mutex mutex_;
  std::string mark_;
  FaultPlan plan_;
  bool plan_taken_ = false;
  std::vector<char> counted_;
  std::vector<std::shared_ptr<Link>> links_;
  // Last: it stops (and its threads end) before the members above go.
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace qv::test

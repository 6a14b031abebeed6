// What the engine drivers share: waiting on a socket under a deadline and a
// cancellation, finding the server's address in time, checking certificate
// files, and reading numbers out of the texts engines send. Only the driver
// sources include this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/driver.h"

namespace qv {

// A row or statement of this many bytes or more has grown the client
// library's buffers beyond what a pooled connection should hold while idle.
inline constexpr std::size_t kDbLargeBufferBytes = 8u << 20;

enum class SocketWait { Ready, TimedOut, Cancelled, Woken };

// Waits until `fd` is ready for `events` (poll flags), `deadline` passes,
// `cancel` is cancelled or `wake` (an eventfd, -1: none) is signalled, which
// it then reads. `revents` receives what poll reported. Every wait on a
// database socket comes here, through a driver that first takes what its
// client library or TLS session already holds: the socket says nothing of
// bytes read off it already.
SocketWait wait_socket(int fd, short events, DbDeadline deadline, const CancellationToken* cancel,
                       short* revents = nullptr, int wake = -1);

// What ends or shortens the waits of one connection's statements besides
// their own deadline, asked from any thread: a stop asked of the statement
// (the server must then be done within kDbStopAnswer of the stop), the
// connection given up (every wait ends at once), and a server silent for
// the longest time any statement may run and its stop take (kDbQueryTimeLimit
// and kDbStopAnswer).
class DbConnectionWaits {
 public:
  DbConnectionWaits();
  ~DbConnectionWaits();
  DbConnectionWaits(const DbConnectionWaits&) = delete;
  DbConnectionWaits& operator=(const DbConnectionWaits&) = delete;

  // A statement goes out: a stop asked of the one before no longer counts.
  void statement_begins();
  // Any thread: the server was asked to stop the statement.
  void stop_asked();
  // Any thread: nothing waits on the connection from now on.
  void abandon();
  bool abandoned() const { return abandoned_.load(); }

  // Waits until `fd` is ready for `events` by `deadline`; what poll
  // reported. Throws DbError: PoolTimedOut where the deadline, the silence
  // limit or the stop's answer passed first, Io where the connection was
  // given up.
  short wait(int fd, short events, DbDeadline deadline);

 private:
  int wake_ = -1;  // eventfd, signalled by stop_asked and abandon
  // When a stop was first asked of the running statement (steady clock
  // ticks); 0 while none was.
  std::atomic<std::int64_t> stop_asked_at_{0};
  std::atomic<bool> abandoned_{false};
};

// The numeric address (IPv4 or IPv6 text) of `host`: the host itself when it
// is one already, otherwise the resolver's first answer by `deadline`. Throws
// DbError: Io when the name is unknown, PoolTimedOut when the resolver is late.
std::string resolve_server_address(const std::string& host, std::uint16_t port, DbDeadline deadline);

// Throws DbError (Configuration) unless `path` names a readable file holding
// at least one PEM certificate.
void check_ca_file(const std::string& path);
// The file of trusted root certificates of the system (OpenSSL's default).
std::string system_ca_file();

// The local system's own text for a failure number, as libraries quote it in
// their messages.
std::string system_error_text(int error_number);

// Decimal integers and floating-point numbers as the engines write them;
// none when the whole text is not one.
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

// Stops asked of a server on other threads (a cancel request travels on a
// connection of its own), counted until each has reached the server.
class PendingCancels {
 public:
  PendingCancels();
  // Runs `request` on a pool thread; returns at once.
  void start(std::function<void()> request);
  // True once no request is in flight; false when `deadline` passes first.
  bool settle(DbDeadline deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The DbError a typed read gives when the column's type does not fit it.
DbError column_type_mismatch(std::string_view read, std::size_t column);

}  // namespace qv

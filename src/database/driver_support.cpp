#include "database/driver_support.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>

#include "database/client_libraries.h"
#include "errors/app_error.h"
#include "platform/lazy_library.h"
#include "runtime/cancellation.h"
#include "runtime/deadline.h"
#include "runtime/fd_io.h"
#include "runtime/task_pool.h"
#include "logging/log.h"
#include "ssh/transport.h"

namespace qv {

SocketWait wait_socket(int fd, short events, DbDeadline deadline, const CancellationToken* cancel, short* revents,
                       int wake) {
  pollfd fds[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
  for (;;) {
    if (cancel && cancel->is_cancelled()) return SocketWait::Cancelled;
    const int timeout = poll_timeout_ms(deadline);
    const int rc = ::poll(fds, cancel ? 3 : 2, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw DbError(DbErrorCase::Io, std::string("poll: ") + std::strerror(errno));
    if (cancel && fds[2].revents != 0) return SocketWait::Cancelled;
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake, &count, sizeof count);
      return SocketWait::Woken;
    }
    if (fds[0].revents != 0) {
      if (revents) *revents = fds[0].revents;
      return SocketWait::Ready;
    }
    if (rc == 0 && std::chrono::steady_clock::now() >= deadline) return SocketWait::TimedOut;
  }
}

DbConnectionWaits::DbConnectionWaits() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) throw DbError(DbErrorCase::Other, std::string("eventfd: ") + std::strerror(errno));
}

DbConnectionWaits::~DbConnectionWaits() { ::close(wake_); }

void DbConnectionWaits::statement_begins() { stop_asked_at_.store(0); }

void DbConnectionWaits::stop_asked() {
  std::int64_t none = 0;
  const std::int64_t now = std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
  stop_asked_at_.compare_exchange_strong(none, now);
  signal_wake_fd(wake_);
}

void DbConnectionWaits::abandon() {
  abandoned_.store(true);
  signal_wake_fd(wake_);
}

short DbConnectionWaits::wait(int fd, short events, DbDeadline deadline) {
  using Clock = std::chrono::steady_clock;
  // A statement runs no longer than the limit, and a stop asked at the
  // limit is answered within its grace: a server that says nothing for that
  // long is not going to.
  const DbDeadline silent_by = deadline_after(kDbQueryTimeLimit.get() + kDbStopAnswer.get());
  for (;;) {
    if (abandoned_.load()) throw DbError(DbErrorCase::Io, "the connection was given up");
    DbDeadline until = std::min(deadline, silent_by);
    if (const std::int64_t asked = stop_asked_at_.load()) {
      // After a stop the server answers at once, or not at all (a dead
      // network, a server that stopped reading): the statement ends by
      // the stop's grace, counted from the stop, however its bytes keep
      // coming (a server or proxy that passes one now and then is not
      // answering it either).
      const Clock::time_point asked_at{Clock::duration(asked)};
      const Clock::time_point answered_by = asked_at + std::chrono::duration_cast<Clock::duration>(kDbStopAnswer.get());
      if (Clock::now() >= answered_by) throw DbError(DbErrorCase::PoolTimedOut, "the server did not answer in time");
      until = std::min(until, answered_by);
    }
    short revents = 0;
    switch (wait_socket(fd, events, until, nullptr, &revents, wake_)) {
      case SocketWait::Ready: return revents;
      case SocketWait::Woken: continue;  // a stop or the end: the limits again
      case SocketWait::TimedOut:
      case SocketWait::Cancelled: break;
    }
    if (Clock::now() >= until) throw DbError(DbErrorCase::PoolTimedOut, "the server did not answer in time");
  }
}

std::string resolve_server_address(const std::string& host, std::uint16_t port, DbDeadline deadline) {
  in6_addr probe{};
  if (::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1) {
    return host;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw DbError(DbErrorCase::PoolTimedOut, "deadline passed before name resolution");
  SocketAddress address;
  try {
    address = resolve_first_address(host, port, left);
  } catch (const AppError& failure) {
    if (failure.kind == AppErrorKind::Timeout) throw DbError(DbErrorCase::PoolTimedOut, "name resolution timed out");
    throw DbError(DbErrorCase::Io, "host not found: " + host);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    throw DbError(DbErrorCase::Io, "unreadable address for " + host);
  }
  return text;
}

void check_ca_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw DbError(DbErrorCase::Configuration, "CA file unreadable: " + system_error_text(errno));
  X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  if (!certificate) throw DbError(DbErrorCase::Configuration, "CA file holds no PEM certificate");
  X509_free(certificate);
}

std::string system_ca_file() { return X509_get_default_cert_file(); }

std::string system_error_text(int error_number) {
  char buffer[256] = {};
  // The GNU strerror_r returns the text, which may not be in the buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parse_f64(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity" || text == "inf") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity" || text == "-inf") return -std::numeric_limits<double>::infinity();
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct PendingCancels::State {
  std::mutex mutex;
  std::condition_variable settled;
  int in_flight = 0;
};

PendingCancels::PendingCancels() : state_(std::make_shared<State>()) {}

void PendingCancels::start(std::function<void()> request) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->in_flight;
  }
  task_pool().spawn([state = state_, request = std::move(request)] {
    try {
      request();
    } catch (const std::exception& failure) {
      log::debug(log::kDatabase, "pedido de cancelamento falhou", {{"error", std::string(failure.what())}});
    }
    std::lock_guard lock(state->mutex);
    --state->in_flight;
    state->settled.notify_all();
  });
}

bool PendingCancels::settle(DbDeadline deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->settled.wait_until(lock, deadline, [&] { return state_->in_flight == 0; });
}

DbError column_type_mismatch(std::string_view read, std::size_t column) {
  return DbError(DbErrorCase::Other, fmt::format("column {} does not fit a {} read", column, read));
}

void load_engine_library(platform::LazyLibrary& library) {
  try {
    library.load();
  } catch (const platform::LibraryUnavailable& missing) {
    throw DbError(DbErrorCase::Other, missing.what());
  }
}

}  // namespace qv

#include "support/pg_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "runtime/fd_io.h"
#include "support/loopback.h"
#include "support/services.h"

namespace qv::test {

namespace {

using Clock = std::chrono::steady_clock;


bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t u32_at(const char* bytes) {
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

void put_u32_at(char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

constexpr std::uint32_t kSslRequestCode = 80877103;

}  // namespace

struct PgRelay::Link {
  int client = -1;
  int server = -1;
  SSL* tls = nullptr;
  ~Link() {
    if (tls) SSL_free(tls);
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  void cut() const {
    ::shutdown(client, SHUT_RDWR);
    if (server >= 0) ::shutdown(server, SHUT_RDWR);
  }
};

PgRelay::PgRelay(Options options) : options_(options) {
  if (options_.tls) {
    const auto cert = service_env("QV_TEST_TLS_CERT_FILE");
    const auto key = service_env("QV_TEST_TLS_KEY_FILE");
    if (!cert || !key) throw std::runtime_error("relay: the test certificate is missing");
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, cert->c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key->c_str(), SSL_FILETYPE_PEM) != 1) {
      if (context) SSL_CTX_free(context);
      throw std::runtime_error("relay: cannot load the test certificate");
    }
    tls_context_ = context;
  }
  server_ = std::make_unique<LoopbackServer>([this](int client) { serve(client); }, 128);
}

PgRelay::~PgRelay() {
  server_->stop([this] {
    std::lock_guard lock(mutex_);
    for (const auto& link : links_) link->cut();
  });
  links_.clear();
  if (tls_context_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

void PgRelay::arm(std::string mark, FaultPlan plan) {
  std::lock_guard lock(mutex_);
  mark_ = std::move(mark);
  plan_ = std::move(plan);
  plan_taken_ = false;
}

void PgRelay::disarm() {
  std::lock_guard lock(mutex_);
  mark_.clear();
  plan_ = nullptr;
}

std::vector<char> PgRelay::counted() const {
  std::lock_guard lock(mutex_);
  return counted_;
}

void PgRelay::serve(int client) {
  // TLS writes to the socket itself (records, alerts): a client gone must
  // not end the tests.
  SigpipeGuard no_sigpipe;
  auto link = std::make_shared<Link>();
  link->client = client;
  {
    std::lock_guard lock(mutex_);
    links_.push_back(link);
  }
  // The client's first packet: a request for TLS, answered here, or the
  // start of its session, passed on.
  char first[8];
  if (::recv(link->client, first, sizeof first, MSG_WAITALL) != static_cast<ssize_t>(sizeof first)) return;
  std::string to_server;
  if (u32_at(first) == 8 && u32_at(first + 4) == kSslRequestCode) {
    const char answer = options_.tls ? 'S' : 'N';
    if (!send_all(link->client, &answer, 1)) return;
    if (options_.tls) {
      link->tls = SSL_new(static_cast<SSL_CTX*>(tls_context_));
      SSL_set_fd(link->tls, link->client);
      if (SSL_accept(link->tls) != 1) return;
    }
  } else {
    to_server.assign(first, sizeof first);
  }
  link->server = connect_loopback(options_.server_port);
  if (link->server < 0) return;
  if (!to_server.empty() && !send_all(link->server, to_server.data(), to_server.size())) return;

  // What the client sent last that may begin the mark; whether the mark
  // came, and the server's messages counted since.
  std::string tail;
  std::string met;
  bool marked = false;
  FaultPlan plan;
  std::size_t index = 0;
  // The server's message under way: its header as far as it came, and the
  // bytes of its body still to pass.
  std::string header;
  std::size_t body_left = 0;
  bool silent = false;
  // Bytes of `out` before this offset go as they came; after it, one a
  // pause (Fault::Trickle).
  std::optional<std::size_t> trickle_from;
  std::string out;
  Clock::time_point flush_at{};

  const auto write_client = [&](const std::string& bytes) {
    const std::size_t most = options_.drip ? 1 : bytes.size();
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t part = std::min(most, bytes.size() - at);
      if (!link->tls) {
        if (!send_all(link->client, bytes.data() + at, part)) return false;
        at += part;
        continue;
      }
      const int n = SSL_write(link->tls, bytes.data() + at, static_cast<int>(part));
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  };
  const auto from_server = [&](const char* data, std::size_t size) {
    const bool was_empty = out.empty();
    while (size > 0) {
      if (body_left > 0) {
        const std::size_t part = std::min(body_left, size);
        if (!silent) out.append(data, part);
        data += part;
        size -= part;
        body_left -= part;
        continue;
      }
      const std::size_t part = std::min<std::size_t>(5 - header.size(), size);
      header.append(data, part);
      data += part;
      size -= part;
      if (header.size() < 5) continue;
      const std::uint32_t length = u32_at(header.data() + 1);
      body_left = length >= 4 ? length - 4 : 0;
      if (marked) {
        const Fault fault = plan ? plan(index, header[0]) : Fault::None;
        {
          std::lock_guard lock(mutex_);
          counted_.push_back(header[0]);
        }
        ++index;
        if (fault == Fault::LengthPastMessage) put_u32_at(header.data() + 1, length + 1);
        if (fault == Fault::LargeNoticeBefore && !silent) {
          const std::string text = "SNOTICE" + std::string(1, '\0') + "M" + std::string(17u << 20, 'n') +
                                   std::string(2, '\0');
          out += 'N';
          out.append(4, '\0');
          put_u32_at(out.data() + out.size() - 4, static_cast<std::uint32_t>(text.size() + 4));
          out += text;
        }
        if (fault == Fault::Silence) silent = true;
        if (fault == Fault::Trickle && !trickle_from) trickle_from = out.size();
      }
      if (!silent) out += header;
      header.clear();
    }
    if (was_empty && !out.empty()) flush_at = Clock::now() + options_.gather;
  };

  char buffer[65536];
  for (;;) {
    int timeout = -1;
    if (!out.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(flush_at - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    const bool client_held = link->tls && SSL_pending(link->tls) > 0;
    if (client_held) timeout = 0;
    pollfd fds[3] = {{link->client, POLLIN, 0}, {link->server, POLLIN, 0}, {server_->stop_fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 3, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (fds[2].revents != 0) break;
    if (client_held || fds[0].revents != 0) {
      const ssize_t n = link->tls ? SSL_read(link->tls, buffer, sizeof buffer) : ::recv(link->client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::string mark;
      {
        std::lock_guard lock(mutex_);
        mark = mark_;
      }
      // A new mark counts again, from the message after it.
      if (!mark.empty() && mark != met) {
        tail.append(buffer, static_cast<std::size_t>(n));
        if (tail.find(mark) != std::string::npos) {
          std::lock_guard lock(mutex_);
          met = mark;
          tail.clear();
          // The first connection to meet the mark takes the plan; others
          // that meet it are passed on as they are.
          marked = !plan_taken_;
          plan_taken_ = true;
          plan = plan_;
          index = 0;
          if (marked) counted_.clear();
        } else if (tail.size() >= mark.size()) {
          tail.erase(0, tail.size() - mark.size() + 1);
        }
      }
      if (!send_all(link->server, buffer, static_cast<std::size_t>(n))) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(link->server, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (!out.empty()) write_client(out);
        break;
      }
      from_server(buffer, static_cast<std::size_t>(n));
    }
    if (!out.empty() && Clock::now() >= flush_at) {
      if (!trickle_from) {
        if (!write_client(out)) break;
        out.clear();
        continue;
      }
      // What came before the trickle began goes at once, then one byte.
      const std::size_t now = std::max<std::size_t>(*trickle_from, 1);
      if (!write_client(out.substr(0, now))) break;
      out.erase(0, now);
      trickle_from = 0;
      flush_at = Clock::now() + options_.trickle;
    }
  }
  link->cut();
}

}  // namespace qv::test

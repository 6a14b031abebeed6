#include "ssh/agent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/fd_io.h"
#include "ssh/wire.h"

namespace qv {
namespace {

// Agent protocol message numbers (draft-miller-ssh-agent).
constexpr std::uint8_t kAgentFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;

constexpr std::uint32_t kMaxMessage = 256 * 1024;

bool read_exact(int fd, char* out, std::size_t count, int stop_fd) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::recv(fd, out + done, count - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_ready_or_stopped(fd, POLLIN, stop_fd)) return false;
  }
  return true;
}

// One framed message; none at the end of the stream or on a failure.
std::optional<std::string> read_message(int fd, int stop_fd) {
  char length_bytes[4];
  if (!read_exact(fd, length_bytes, sizeof length_bytes, stop_fd)) return std::nullopt;
  const std::uint32_t length = wire::Reader(std::string_view(length_bytes, 4)).u32();
  if (length == 0 || length > kMaxMessage) return std::nullopt;
  std::string payload(length, '\0');
  if (!read_exact(fd, payload.data(), length, stop_fd)) return std::nullopt;
  return payload;
}

bool write_message(int fd, std::string_view payload, int stop_fd) {
  std::string framed;
  wire::put_string(framed, payload);
  return send_all_or_stopped(fd, framed, stop_fd);
}

std::string exchange(int fd, std::string_view request, int stop_fd) {
  if (!write_message(fd, request, stop_fd)) throw AgentError("falha ao enviar pedido ao agente SSH");
  std::optional<std::string> reply = read_message(fd, stop_fd);
  if (!reply) throw AgentError("o agente SSH não respondeu");
  return std::move(*reply);
}

std::string single_byte(std::uint8_t type) { return std::string(1, static_cast<char>(type)); }

}  // namespace

std::optional<UniqueFd> connect_agent(const std::string& socket_path) {
  sockaddr_un address{};
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  return fd;
}

std::string agent_exchange(int fd, std::string_view request) { return exchange(fd, request, -1); }

std::vector<AgentIdentity> list_agent_identities(int fd) {
  const std::string reply = agent_exchange(fd, single_byte(kRequestIdentities));
  std::vector<AgentIdentity> identities;
  try {
    wire::Reader reader(reply);
    if (reader.u8() != kIdentitiesAnswer) return identities;
    const std::uint32_t count = reader.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
      AgentIdentity identity;
      identity.blob = std::string(reader.string());
      identity.comment = std::string(reader.string());
      identities.push_back(std::move(identity));
    }
  } catch (const wire::Truncated&) {
    throw AgentError("resposta malformada do agente SSH");
  }
  return identities;
}

AgentProxy::AgentProxy(UniqueFd agent) : agent_(std::move(agent)) {
  auto [library_end, proxy_end] = stream_socket_pair();
  library_end_ = std::move(library_end);
  proxy_end_ = std::move(proxy_end);
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) throw AgentError("eventfd falhou");
  thread_ = NamedThread("ssh-agent", [this] { serve(); });
}

AgentProxy::~AgentProxy() {
  signal_wake_fd(stop_.get());
  thread_.join();
}

void AgentProxy::offer(const AgentIdentity& identity) {
  std::lock_guard lock(mutex_);
  offered_ = identity;
  outcome_ = SignOutcome::None;
}

AgentProxy::SignOutcome AgentProxy::sign_outcome() {
  std::lock_guard lock(mutex_);
  return outcome_;
}

std::string AgentProxy::answer(std::string_view request) {
  std::optional<AgentIdentity> offered;
  {
    std::lock_guard lock(mutex_);
    offered = offered_;
  }
  try {
    wire::Reader reader(request);
    const std::uint8_t type = reader.u8();
    if (type == kRequestIdentities) {
      std::string reply = single_byte(kIdentitiesAnswer);
      wire::put_u32(reply, offered ? 1 : 0);
      if (offered) {
        wire::put_string(reply, offered->blob);
        wire::put_string(reply, offered->comment);
      }
      return reply;
    }
    if (type == kSignRequest) {
      // Only the identity on offer may be used, whatever the library asks.
      if (!offered || reader.string() != offered->blob) {
        std::lock_guard lock(mutex_);
        outcome_ = SignOutcome::Refused;
        return single_byte(kAgentFailure);
      }
      std::string reply;
      try {
        reply = exchange(agent_.get(), request, stop_.get());
      } catch (const AgentError&) {
        reply = single_byte(kAgentFailure);
      }
      const bool signed_ok = !reply.empty() && static_cast<std::uint8_t>(reply[0]) == kSignResponse;
      std::lock_guard lock(mutex_);
      outcome_ = signed_ok ? SignOutcome::Signed : SignOutcome::Refused;
      return reply;
    }
  } catch (const wire::Truncated&) {
  }
  return single_byte(kAgentFailure);
}

void AgentProxy::serve() {
  while (true) {
    std::optional<std::string> request = read_message(proxy_end_.get(), stop_.get());
    if (!request) return;
    if (!write_message(proxy_end_.get(), answer(*request), stop_.get())) return;
  }
}

}  // namespace qv

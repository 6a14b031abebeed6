#include "forwards/forward_registry.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "runtime/fd_io.h"
#include "ssh/connection.h"
#include "ssh/transport.h"
#include "text/unicode.h"
#include "text/uuid.h"
#include "runtime/named_thread.h"

namespace qv {
namespace {

constexpr std::size_t kMaxRemoteHostBytes = 255;
constexpr auto kStopCloseWait = std::chrono::milliseconds(1000);

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Decodes one scalar of valid UTF-8 (command arguments always are).
char32_t next_scalar(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (at + length > text.size()) length = 1;
  char32_t value = length == 1 ? lead : lead & (0xff >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3f);
  at += length;
  return value;
}

bool valid_remote_host(std::string_view host) {
  if (host.size() > kMaxRemoteHostBytes) return false;
  for (std::size_t at = 0; at < host.size();) {
    const char32_t c = next_scalar(host, at);
    if (is_control(c) || text::is_white_space(c)) return false;
  }
  return true;
}

ForwardInfo info_of(const ForwardEntry& entry) {
  return ForwardInfo{entry.forward_id, entry.profile_id, entry.local_port, entry.remote_host, entry.remote_port};
}

void prune(std::unordered_map<std::string, ForwardEntry>& forwards) {
  std::erase_if(forwards, [](const auto& item) { return item.second.listener.finished(); });
}

AppError limit_reached() {
  return validation_error("Limite de túneis ativos atingido (32 por perfil e 128 no aplicativo).");
}

bool over_limits(const std::unordered_map<std::string, ForwardEntry>& forwards, const std::string& window,
                 const std::string& profile_id) {
  if (forwards.size() >= kMaxForwards) return true;
  std::size_t same = 0;
  for (const auto& [id, entry] : forwards) {
    if (entry.owner_window == window && entry.profile_id == profile_id) ++same;
  }
  return same >= kMaxForwardsPerProfile;
}

// The client of the window's connected session of the profile, taken under
// the read lock; the lock is not held while the server is waited for.
std::shared_ptr<SshConnection> forward_client(SshSessionRegistry& sessions, const std::string& window,
                                              const std::string& profile_id) {
  return sessions.sessions->read([&](const auto& entries) -> std::shared_ptr<SshConnection> {
    for (const auto& [id, entry] : entries) {
      if (entry.owner_window == window && entry.profile_id == profile_id && entry.is_connected()) return entry.client;
    }
    return nullptr;
  });
}

struct ForwardTarget {
  std::shared_ptr<SshSessionRegistry> sessions;
  std::string window;
  std::string profile_id;
  std::string host;
  std::uint16_t port = 0;
};

// Copies both ways until both directions reached their end of file, or the
// first failure in either ends both.
void copy_both_ways(SshChannel& channel, int socket) {
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return;
  NamedThread outbound("forward-out", [&] {
    std::vector<char> buffer(kForwardRelayBuffer);
    try {
      while (wait_ready_or_stopped(socket, POLLIN, stop.get())) {
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 0) {
          channel.send_eof();
          return;
        }
        if (n < 0) break;
        channel.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      }
    } catch (const std::exception&) {
    }
    // A failure, or the other direction failed: everything ends.
    signal_wake_fd(stop.get());
    channel.close();
  });

  bool failed = false;
  try {
    while (std::optional<ChannelMessage> message = channel.recv()) {
      if (message->kind == ChannelMessage::Kind::Eof || message->kind == ChannelMessage::Kind::Close) break;
      if (message->kind != ChannelMessage::Kind::Data) continue;
      if (!send_all_or_stopped(socket, message->bytes, stop.get())) {
        failed = true;
        break;
      }
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    signal_wake_fd(stop.get());
    channel.close();
  } else {
    ::shutdown(socket, SHUT_WR);
  }
  outbound.join();
}

void relay_forward_connection(UniqueFd connection, std::uint16_t client_port, const ForwardTarget& target) {
  std::shared_ptr<SshConnection> client = forward_client(*target.sessions, target.window, target.profile_id);
  if (!client) return;
  std::optional<SshChannel> channel;
  try {
    channel.emplace(client->open_direct_tcpip(target.host, target.port, "127.0.0.1", client_port));
  } catch (const std::exception& failure) {
    log::debug(log::kSshForward, "falha ao abrir canal direct-tcpip do túnel", {{"error", std::string(failure.what())}});
    return;
  }
  client.reset();
  copy_both_ways(*channel, connection.get());
  channel->close();
}

void run_forward_listener(UniqueFd listener, const ForwardTarget& target, const CancellationToken& abort) {
  auto next_check = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_check) {
      if (!forward_client(*target.sessions, target.window, target.profile_id)) return;
      // Missed ticks are skipped, not made up for.
      next_check = now + kForwardSessionCheck.get();
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now).count();
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {abort.fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(std::max<long long>(wait, 1)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int accepted = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    auto connection = std::make_shared<UniqueFd>(accepted);
    const std::uint16_t client_port = ntohs(peer.sin_port);
    start_detached_thread("forward-relay", [connection, client_port, target] {
      relay_forward_connection(std::move(*connection), client_port, target);
    });
  }
}

AppError bind_failure(std::uint16_t port, int error) {
  return validation_error("Não foi possível abrir a porta local " + std::to_string(port) + ": " + ::strerror(error));
}

UniqueFd bind_loopback(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) throw bind_failure(port, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(socket.get(), 128) < 0) {
    throw bind_failure(port, errno);
  }
  return socket;
}

void abort_all(std::vector<TaskHandle>& listeners) {
  for (const TaskHandle& listener : listeners) listener.abort();
}

}  // namespace

std::shared_ptr<ForwardRegistry> create_forward_registry(std::shared_ptr<SshSessionRegistry> sessions) {
  return std::make_shared<ForwardRegistry>(std::move(sessions));
}

ForwardInfo start_local_forward(ForwardRegistry& registry, const std::string& owner_window,
                                const std::string& profile_id, std::uint16_t local_port, std::string_view remote_host,
                                std::uint16_t remote_port) {
  const std::string host(text::trim_white_space(remote_host));
  if (host.empty()) throw validation_error("Informe o host remoto do túnel.");
  if (!valid_remote_host(host)) throw validation_error("O host remoto do túnel é inválido ou excede 255 caracteres.");
  if (remote_port == 0) throw validation_error("Informe a porta remota do túnel.");
  if (!find_window_profile_session(*registry.sessions, owner_window, profile_id)) {
    throw validation_error("Conecte o perfil SSH antes de abrir um túnel.");
  }
  {
    std::lock_guard lock(registry.forwards_mutex);
    prune(registry.forwards);
    if (over_limits(registry.forwards, owner_window, profile_id)) throw limit_reached();
  }

  UniqueFd listener = bind_loopback(local_port);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) < 0) {
    throw internal_error(std::string("endereço local do túnel ilegível: ") + ::strerror(errno));
  }
  const std::uint16_t bound_port = ntohs(bound.sin_port);
  std::string forward_id = text::new_uuid_v4();

  auto socket = std::make_shared<UniqueFd>(std::move(listener));
  ForwardTarget target{registry.sessions, owner_window, profile_id, host, remote_port};
  TaskHandle task = TaskHandle::spawn("ssh-task", [socket, target](const CancellationToken& abort) {
    run_forward_listener(std::move(*socket), target, abort);
  });

  ForwardEntry entry{owner_window, forward_id, profile_id, host, bound_port, remote_port, task};
  {
    std::lock_guard lock(registry.forwards_mutex);
    // Counted again: two starts that passed the first check together must not
    // both take the last slot.
    prune(registry.forwards);
    if (over_limits(registry.forwards, owner_window, profile_id)) {
      task.abort();
      throw limit_reached();
    }
    registry.forwards.emplace(forward_id, std::move(entry));
  }
  return ForwardInfo{forward_id, profile_id, bound_port, host, remote_port};
}

std::vector<ForwardInfo> list_local_forwards(ForwardRegistry& registry, const std::string& owner_window,
                                             const std::string& profile_id) {
  std::lock_guard lock(registry.forwards_mutex);
  prune(registry.forwards);
  std::vector<ForwardInfo> list;
  for (const auto& [id, entry] : registry.forwards) {
    if (entry.owner_window == owner_window && entry.profile_id == profile_id) list.push_back(info_of(entry));
  }
  return list;
}

void stop_local_forward(ForwardRegistry& registry, const std::string& window_label, const std::string& forward_id) {
  TaskHandle listener;
  {
    std::lock_guard lock(registry.forwards_mutex);
    const auto found = registry.forwards.find(forward_id);
    if (found != registry.forwards.end() && found->second.owner_window != window_label) {
      throw permission_denied_error("túnel de outra janela");
    }
    if (found == registry.forwards.end()) throw not_found_error("túnel");
    listener = found->second.listener;
    registry.forwards.erase(found);
    listener.abort();
  }
  // The port is closed by the time the stop returns.
  listener.wait_for(kStopCloseWait);
}

void stop_profile_forwards(std::unordered_map<std::string, ForwardEntry>& forwards, const std::string& window_label,
                           const std::string& profile_id) {
  std::vector<TaskHandle> stopped;
  std::erase_if(forwards, [&](const auto& item) {
    const bool match = item.second.owner_window == window_label && item.second.profile_id == profile_id;
    if (match) stopped.push_back(item.second.listener);
    return match;
  });
  abort_all(stopped);
}

void stop_window_forwards(std::unordered_map<std::string, ForwardEntry>& forwards, const std::string& window_label) {
  std::vector<TaskHandle> stopped;
  std::erase_if(forwards, [&](const auto& item) {
    const bool match = item.second.owner_window == window_label;
    if (match) stopped.push_back(item.second.listener);
    return match;
  });
  abort_all(stopped);
}

void forget_window_tunnels(std::unordered_map<WindowProfileKey, std::string>& tunnels, const std::string& window_label) {
  std::erase_if(tunnels, [&](const auto& item) { return item.first.window == window_label; });
}

void close_database_tunnel(ForwardRegistry& registry, const std::string& window_label,
                           const std::string& database_profile_id) {
  const WindowProfileKey key{window_label, database_profile_id};
  std::string forward_id;
  {
    std::lock_guard lock(registry.tunnels_mutex);
    const auto found = registry.tunnels.find(key);
    if (found == registry.tunnels.end()) return;
    forward_id = found->second;
    registry.tunnels.erase(found);
  }
  try {
    stop_local_forward(registry, window_label, forward_id);
  } catch (const AppError&) {
    // Already gone with its window or session.
  }
}

void record_database_tunnel(ForwardRegistry& registry, const std::string& window_label,
                            const std::string& database_profile_id, const std::string& forward_id) {
  std::lock_guard lock(registry.tunnels_mutex);
  registry.tunnels.insert_or_assign(WindowProfileKey{window_label, database_profile_id}, forward_id);
}

void release_window_forwards(ForwardRegistry& registry, const std::string& window_label) {
  std::lock_guard forwards_lock(registry.forwards_mutex);
  stop_window_forwards(registry.forwards, window_label);
  std::lock_guard tunnels_lock(registry.tunnels_mutex);
  forget_window_tunnels(registry.tunnels, window_label);
}

}  // namespace qv

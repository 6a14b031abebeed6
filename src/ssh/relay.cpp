#include "ssh/relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qv {
namespace {

// Waits for `events` on `fd`; false when stopped or on a poll failure.
bool wait_for(int fd, short events, int stop_fd) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents) return true;
  }
}

}  // namespace

ChannelRelay::ChannelRelay(SshChannel channel, UniqueFd socket)
    : channel_(std::move(channel)), socket_(std::move(socket)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stop_) throw SshError(SshFailureKind::Other, "eventfd falhou");
  outbound_ = std::thread([this] { socket_to_channel(); });
  inbound_ = std::thread([this] { channel_to_socket(); });
}

ChannelRelay::~ChannelRelay() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  // Wakes a direction blocked on the channel (a full outbox, an empty inbox).
  channel_.close();
  if (outbound_.joinable()) outbound_.join();
  if (inbound_.joinable()) inbound_.join();
}

void ChannelRelay::socket_to_channel() {
  char buffer[32768];
  try {
    while (wait_for(socket_.get(), POLLIN, stop_.get())) {
      const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        channel_.send_eof();
        return;
      }
      channel_.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  } catch (const std::exception&) {
    // The channel is gone: the other direction ends the socket.
  }
  ::shutdown(socket_.get(), SHUT_RD);
}

void ChannelRelay::channel_to_socket() {
  try {
    while (std::optional<ChannelMessage> message = channel_.recv()) {
      if (message->kind == ChannelMessage::Kind::Eof) {
        ::shutdown(socket_.get(), SHUT_WR);
        continue;
      }
      if (message->kind == ChannelMessage::Kind::Close) break;
      if (message->kind != ChannelMessage::Kind::Data) continue;
      std::string_view bytes = message->bytes;
      while (!bytes.empty()) {
        const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (!wait_for(socket_.get(), POLLOUT, stop_.get())) return;
        } else {
          channel_.close();
          return;
        }
      }
    }
  } catch (const std::exception&) {
  }
  ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace qv

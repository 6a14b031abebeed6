#include "ssh/relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/fd_io.h"

namespace qv {
ChannelRelay::ChannelRelay(SshChannel channel, UniqueFd socket)
    : channel_(std::move(channel)), socket_(std::move(socket)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!stop_) throw SshError(SshFailureKind::Other, "eventfd falhou");
  outbound_ = NamedThread("relay-out", [this] { socket_to_channel(); });
  inbound_ = NamedThread("relay-in", [this] { channel_to_socket(); });
}

ChannelRelay::~ChannelRelay() {
  signal_wake_fd(stop_.get());
  // Wakes a direction blocked on the channel (a full outbox, an empty inbox).
  channel_.close();
  outbound_.join();
  inbound_.join();
}

void ChannelRelay::socket_to_channel() {
  char buffer[32768];
  try {
    while (wait_ready_or_stopped(socket_.get(), POLLIN, stop_.get())) {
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
      if (!send_all_or_stopped(socket_.get(), message->bytes, stop_.get())) {
        channel_.close();
        return;
      }
    }
  } catch (const std::exception&) {
  }
  ::shutdown(socket_.get(), SHUT_RDWR);
}

}  // namespace qv

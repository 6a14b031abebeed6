// Moves bytes both ways between an SSH channel and a local stream socket
// until either side ends: what the socket sends goes out on the channel, what
// the channel brings is written to the socket. End of file travels across in
// both directions. Destroying the relay stops both directions at once.
#pragma once

#include <memory>

#include "ssh/connection.h"
#include "ssh/transport.h"
#include "runtime/named_thread.h"

namespace qv {

class ChannelRelay {
 public:
  ChannelRelay(SshChannel channel, UniqueFd socket);
  ~ChannelRelay();
  ChannelRelay(const ChannelRelay&) = delete;
  ChannelRelay& operator=(const ChannelRelay&) = delete;

 private:
  void socket_to_channel();
  void channel_to_socket();

  SshChannel channel_;
  UniqueFd socket_;
  UniqueFd stop_;
  NamedThread outbound_;
  NamedThread inbound_;
};

}  // namespace qv

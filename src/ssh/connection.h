// An SSH connection on libssh: first an exclusively owned client session for
// the handshake and authentication (blocking calls on the caller's thread),
// then, once started, one I/O thread that alone touches the libssh session and
// serves every channel of the connection. Channels are handles that any
// thread may use: their messages arrive in a bounded inbox (the I/O thread
// stops reading, and so stops growing the channel's window, while it is full)
// and their writes leave through a bounded outbox.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancellation.h"
#include "ssh/ssh_error.h"
#include "ssh/transport.h"

struct ssh_session_struct;

namespace qv {

// How long a connection's I/O thread, or a stream's reader, stays quiet after
// carrying traffic before it gives back the free top of its heap.
inline constexpr std::chrono::milliseconds kQuietBeforeHeapRelease{200};

// The fixed settings of every client connection.
struct SshClientOptions {
  std::uint64_t rekey_bytes = 1'073'741'824;
  std::uint32_t rekey_seconds = 3600;
};

// A libssh client session over a connected stream, before the I/O thread
// takes it over. Used by one thread at a time; abort() may be called from any
// thread and makes a blocked call fail at once.
class SshClientSession {
 public:
  // `host` is what the server is known as (the library needs a name even
  // though the stream is already connected). Throws SshError.
  SshClientSession(UniqueFd stream, const std::string& host, const SshClientOptions& options = {});
  ~SshClientSession();
  SshClientSession(const SshClientSession&) = delete;
  SshClientSession& operator=(const SshClientSession&) = delete;

  ssh_session_struct* raw() const { return session_; }

  // The SSH handshake up to the end of the first key exchange, waiting at
  // most until `deadline` for the server. Throws SshError.
  void handshake(Deadline deadline);
  // The server's host key in its wire encoding (after the handshake).
  std::string server_key_blob();

  // Shuts the stream down; every blocked or later call on it fails.
  void abort();

  // Keeps something alive as long as the connection (the relay of a
  // ProxyJump stream).
  void keep_alive_with(std::shared_ptr<void> keeper) { keeper_ = std::move(keeper); }

 private:
  friend class SshConnection;
  ssh_session_struct* session_ = nullptr;
  UniqueFd stream_;
  std::mutex abort_mutex_;
  bool aborted_ = false;
  std::shared_ptr<void> keeper_;
};

// One message of a channel, in arrival order: all data of both streams, then
// end of file, the exit status or signal, and the close.
struct ChannelMessage {
  enum class Kind { Data, ExtendedData, Eof, ExitStatus, ExitSignal, Close };
  Kind kind = Kind::Data;
  std::string bytes;       // data, or the signal name of ExitSignal
  std::uint32_t code = 0;  // the exit status
};

class SshConnection;
struct ChannelCore;
struct PendingRequest;

// A channel of a started connection. Thread-safe: one thread may wait for
// messages while others write. Destroying the handle closes the channel.
class SshChannel {
 public:
  SshChannel(SshChannel&&) noexcept;
  SshChannel& operator=(SshChannel&&) noexcept;
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;
  ~SshChannel();

  // The next message; none once the channel has ended (closed by the peer,
  // closed here, or its connection gone). Throws SshTimeout at the deadline
  // and SshCanceled when the token fires.
  std::optional<ChannelMessage> recv(Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr);

  // Queues the bytes, waiting while too much is queued already. Throws
  // SshError when the channel can no longer carry data, SshTimeout and
  // SshCanceled as recv().
  void write(std::string_view bytes, Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr);
  // The same, taking the bytes over instead of copying them.
  void write(std::string&& bytes, Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr);
  // End of file after everything queued.
  void send_eof();
  // Closes the channel; recv() returns none from now on. Idempotent.
  void close();

  // Channel requests. With `wait_for_reply` the call returns once the server
  // answered (a refusal throws SshError); otherwise once the request is on
  // its way. Throws SshTimeout, SshCanceled.
  void request_exec(std::string_view command, bool wait_for_reply, Deadline deadline = kNoDeadline,
                    const CancellationToken* cancel = nullptr);
  void request_subsystem(std::string_view name, bool wait_for_reply, Deadline deadline = kNoDeadline,
                         const CancellationToken* cancel = nullptr);
  // A pseudo-terminal of `cols` x `rows` characters, no pixel size.
  void request_pty(std::string_view terminal_type, std::uint32_t cols, std::uint32_t rows, bool wait_for_reply,
                   Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr);
  // The user's login shell.
  void request_shell(bool wait_for_reply, Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr);
  // The terminal's new size in characters; the protocol has no reply to it.
  void request_window_change(std::uint32_t cols, std::uint32_t rows, Deadline deadline = kNoDeadline,
                             const CancellationToken* cancel = nullptr);

  const std::shared_ptr<SshConnection>& connection() const { return connection_; }

 private:
  friend class SshConnection;
  SshChannel(std::shared_ptr<SshConnection> connection, std::shared_ptr<ChannelCore> core);
  void request(int kind, std::string_view argument, bool wait_for_reply, Deadline deadline,
               const CancellationToken* cancel);
  void submit(std::shared_ptr<PendingRequest> request, Deadline deadline, const CancellationToken* cancel);

  std::shared_ptr<SshConnection> connection_;
  std::shared_ptr<ChannelCore> core_;
};

struct ConnectionCore;

struct SshConnectionOptions {
  // Keepalive requests every interval; the connection ends after `keepalive_count_max`
  // of them went by with nothing at all heard from the server.
  std::optional<std::chrono::milliseconds> keepalive_interval;
  unsigned keepalive_count_max = 3;
};

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  // Takes the authenticated session over and starts the I/O thread. Nothing
  // else may use the session from then on.
  static std::shared_ptr<SshConnection> start(std::shared_ptr<SshClientSession> session,
                                              const SshConnectionOptions& options = {});
  // Sends the disconnect message when the connection is still up, then stops
  // and joins the I/O thread.
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // A session channel, open. Throws SshError, SshTimeout, SshCanceled.
  SshChannel open_session_channel(Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr);
  // A "direct-tcpip" channel to host:port, as asked by originator:port.
  SshChannel open_direct_tcpip(const std::string& host, std::uint16_t port, const std::string& originator,
                               std::uint16_t originator_port, Deadline deadline = kNoDeadline,
                               const CancellationToken* cancel = nullptr);

  // Sends the disconnect message (by application) and ends the connection.
  // Returns without waiting for the server; idempotent.
  void disconnect();

  // True once the connection has ended or its end was asked for.
  bool is_closed() const;

 private:
  SshConnection() = default;
  std::shared_ptr<ChannelCore> open_channel(std::shared_ptr<ChannelCore> core, Deadline deadline,
                                            const CancellationToken* cancel);

  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace qv

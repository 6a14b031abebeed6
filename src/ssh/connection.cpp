#include "ssh/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "platform/lazy_library.h"
#include "runtime/fd_io.h"
#include "runtime/memory.h"
#include "runtime/waits.h"
#include "ssh/libssh.h"
#include "text/base64.h"
#include "runtime/named_thread.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

// Messages kept per channel before the I/O thread stops reading it.
constexpr std::size_t kInboxCapacity = 100;
// Bytes queued per channel before writers wait.
constexpr std::size_t kOutboxLimit = 1 << 20;
// The largest data message handed to a channel's reader.
constexpr std::size_t kReadChunk = 32768;
// What one read asks the library for. The library widens a channel's receive
// window to the size of a read that asks for more than it holds, and on its
// own never beyond about 1.2 MB: too little to keep a link with some delay
// busy (a bulk SFTP download would stall on every window refill). 4 MiB is
// twice what OpenSSH's client offers.
constexpr std::uint32_t kReadRequest = 4 << 20;
// How long the I/O thread waits in poll while nothing is due; whatever needs
// it sooner wakes it.
constexpr NamedWait kIdlePollWait{"ssh.connection.idle_poll", std::chrono::seconds(1)};

enum RequestKind {
  kExecRequest = 0,
  kSubsystemRequest = 1,
  kPtyRequest = 2,
  kShellRequest = 3,
  kWindowChangeRequest = 4,
};

void ensure_library_initialised() {
  try {
    load_libssh();
  } catch (const platform::LibraryUnavailable& missing) {
    throw SshError(SshFailureKind::Other, missing.what());
  }
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// Registers a wake-up of `cv` when the token fires. Must be created before
// `mutex` is locked and destroyed after it is released.
CancelRegistration wake_on_cancel(const CancellationToken* cancel, std::mutex& mutex, std::condition_variable& cv) {
  if (!cancel) return {};
  return cancel->on_cancel([&mutex, &cv] {
    std::lock_guard lock(mutex);
    cv.notify_all();
  });
}

template <class Ready>
void wait_until_ready(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Deadline deadline,
                      const CancellationToken* cancel, Ready ready) {
  while (!ready()) {
    if (cancel && cancel->is_cancelled()) throw SshCanceled();
    if (std::chrono::steady_clock::now() >= deadline) throw SshTimeout();
    if (deadline == kNoDeadline) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
}

}  // namespace

SshFailure ssh_failure_of(ssh_session_struct* session, const std::string& context) {
  const std::string text = session ? ssh_get_error(session) : "";
  const std::string full = text.empty() ? context : context + ": " + text;
  if (contains_ignoring_case(text, "timeout") || contains_ignoring_case(text, "timed out")) {
    return SshFailure{SshFailureKind::ConnectionTimeout, full};
  }
  if (contains_ignoring_case(text, "not authenticated")) return SshFailure{SshFailureKind::NotAuthenticated, full};
  if (session && (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
    return SshFailure{SshFailureKind::Disconnected, full};
  }
  if (contains_ignoring_case(text, "disconnect") || contains_ignoring_case(text, "socket error") ||
      contains_ignoring_case(text, "connection closed") || contains_ignoring_case(text, "remote channel is closed")) {
    return SshFailure{SshFailureKind::Disconnected, full};
  }
  return SshFailure{SshFailureKind::Other, full};
}

// ---- client session ---------------------------------------------------------

SshClientSession::SshClientSession(UniqueFd stream, const std::string& host, const SshClientOptions& options)
    : stream_(std::move(stream)) {
  ensure_library_initialised();
  session_ = ssh_new();
  if (!session_) throw SshError(SshFailureKind::Other, "ssh_new falhou");
  // The library gets its own descriptor of the stream and closes it as it
  // sees fit; ours stays open until this object goes, so that abort() can
  // always shut the stream down without racing a close.
  socket_t library_fd = ::fcntl(stream_.get(), F_DUPFD_CLOEXEC, 0);
  if (library_fd < 0) {
    ssh_free(session_);
    throw SshError(SshFailureKind::Other, std::string("dup: ") + std::strerror(errno));
  }
  const bool process_config = false;
  const std::uint64_t rekey_bytes = options.rekey_bytes;
  const std::uint32_t rekey_seconds = options.rekey_seconds;
  ssh_options_set(session_, SSH_OPTIONS_FD, &library_fd);
  // The stream is connected already; the name only labels the session. A
  // name the library refuses for its own syntax rules changes nothing here.
  if (ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK) {
    ssh_options_set(session_, SSH_OPTIONS_HOST, "server");
  }
  // Nothing of the user's OpenSSH files may change what this connection does:
  // host keys are checked by the program's own store.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
}

SshClientSession::~SshClientSession() {
  if (session_) ssh_free(session_);
}

void SshClientSession::handshake(Deadline deadline) {
  long remaining_ms = 1;
  if (deadline != kNoDeadline) {
    remaining_ms = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  } else {
    remaining_ms = 0;  // the library's own default
  }
  const long seconds = 0;
  const long microseconds = remaining_ms * 1000;
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &microseconds);
  const int rc = ssh_connect(session_);
  // Later blocking calls (authentication) wait without a limit of their own.
  const long none = 0;
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &none);
  if (rc != SSH_OK) {
    {
      std::lock_guard lock(abort_mutex_);
      if (aborted_) throw SshError(SshFailureKind::Disconnected, "conexão abandonada durante o handshake");
    }
    throw SshError(ssh_failure_of(session_, "handshake SSH").kind, ssh_failure_of(session_, "handshake SSH").text);
  }
}

std::string SshClientSession::server_key_blob() {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session_, &key) != SSH_OK || key == nullptr) {
    throw SshError(SshFailureKind::Other, "o servidor não apresentou chave de host");
  }
  char* base64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &base64);
  ssh_key_free(key);
  if (rc != SSH_OK || base64 == nullptr) throw SshError(SshFailureKind::Other, "chave de host ilegível");
  std::optional<std::string> blob = text::base64_decode(base64);
  ssh_string_free_char(base64);
  if (!blob) throw SshError(SshFailureKind::Other, "chave de host ilegível");
  return std::move(*blob);
}

void SshClientSession::abort() {
  std::lock_guard lock(abort_mutex_);
  aborted_ = true;
  if (stream_) ::shutdown(stream_.get(), SHUT_RDWR);
}

// ---- channel and connection state -------------------------------------------

struct PendingRequest {
  int kind = kExecRequest;
  std::string argument;  // command, subsystem or terminal type
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  bool wait_for_reply = false;
  bool sent = false;  // I/O thread only
  // Under the channel's mutex:
  bool done = false;
  std::optional<SshError> error;
};

static int send_request(ssh_channel channel, const PendingRequest& request) {
  switch (request.kind) {
    case kExecRequest:
      return ssh_channel_request_exec(channel, request.argument.c_str());
    case kSubsystemRequest:
      return ssh_channel_request_subsystem(channel, request.argument.c_str());
    case kPtyRequest:
      // The library of this platform has no call that takes explicit modes:
      // it sends those of its own standard input when that is a terminal,
      // and none otherwise.
      return ssh_channel_request_pty_size(channel, request.argument.c_str(), static_cast<int>(request.cols),
                                          static_cast<int>(request.rows));
    case kShellRequest:
      return ssh_channel_request_shell(channel);
    case kWindowChangeRequest:
      return ssh_channel_change_pty_size(channel, static_cast<int>(request.cols), static_cast<int>(request.rows));
    default:
      return SSH_ERROR;
  }
}

struct ChannelCore {
  enum class OpenKind { Session, DirectTcpip };
  enum class State { Opening, Open, Ended };

  ConnectionCore* owner = nullptr;
  OpenKind open_kind = OpenKind::Session;
  std::string host;
  std::uint16_t port = 0;
  std::string originator;
  std::uint16_t originator_port = 0;

  // I/O thread only.
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool eof_sent = false;
  bool eof_delivered = false;
  bool exit_delivered = false;
  std::size_t outbox_front_sent = 0;  // bytes of the outbox's first piece already written
  std::optional<std::uint32_t> exit_status;
  std::optional<std::string> exit_signal;

  // Shared, under `mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Opening;
  std::optional<SshError> open_error;
  std::deque<ChannelMessage> inbox;
  std::size_t queued_data = 0;  // data messages in the inbox
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;
  bool eof_requested = false;
  bool close_requested = false;
  // The peer takes no more input (it has closed its side): writes fail, and
  // what it sent is still read to its end.
  bool input_refused = false;
  std::deque<std::shared_ptr<PendingRequest>> requests;

  // Drops the input not yet written; under `mutex`.
  void drop_outbox() {
    outbox.clear();
    outbox_bytes = 0;
    outbox_front_sent = 0;
  }

  void push(ChannelMessage message) {
    std::lock_guard lock(mutex);
    if (message.kind == ChannelMessage::Kind::Data || message.kind == ChannelMessage::Kind::ExtendedData) {
      ++queued_data;
    }
    inbox.push_back(std::move(message));
    changed.notify_all();
  }
};

struct ConnectionCore {
  std::shared_ptr<SshClientSession> session;
  SshConnectionOptions options;
  ssh_event event = nullptr;
  UniqueFd wake;
  NamedThread thread;
  ssh_counter_struct counter{};
  std::atomic<bool> closed{false};
  // Set before every wake-up, so that a wake-up whose event was consumed by a
  // library call in the middle of a round is still seen before the next poll.
  std::atomic<bool> dirty{false};

  std::mutex mutex;
  std::vector<std::shared_ptr<ChannelCore>> incoming;
  bool disconnect_requested = false;
  bool stop_requested = false;
  bool ended = false;

  // I/O thread only.
  bool quick_ack = true;  // false once the stream turned out not to be TCP
  std::vector<std::shared_ptr<ChannelCore>> channels;
  std::unique_ptr<char[]> read_buffer;  // kReadRequest bytes, made on first read

  void wake_up() {
    dirty = true;
    signal_wake_fd(wake.get());
  }

  void run();
  void arm_quick_ack(socket_t fd);
  bool advance(ChannelCore& core);
  int read_available(ChannelCore& core, int is_stderr);
  void open_step(ChannelCore& core);
  void end_channel(ChannelCore& core, std::optional<SshError> failure);
  void end_all(const SshError& failure);
  void release_channel(ChannelCore& core);
  void send_disconnect();
};

namespace {

int drain_wake(socket_t fd, int, void*) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
  return 0;
}

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ChannelCore*>(userdata)->exit_status = static_cast<std::uint32_t>(status);
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  static_cast<ChannelCore*>(userdata)->exit_signal = signal ? signal : "";
}

}  // namespace

void ConnectionCore::release_channel(ChannelCore& core) {
  if (!core.channel) return;
  ssh_remove_channel_callbacks(core.channel, &core.callbacks);
  // The library sends the close and keeps its record until the server's
  // close arrives; nothing of ours is referenced from it any more.
  ssh_channel_free(core.channel);
  core.channel = nullptr;
}

void ConnectionCore::end_channel(ChannelCore& core, std::optional<SshError> failure) {
  release_channel(core);
  std::lock_guard lock(core.mutex);
  if (core.state == ChannelCore::State::Opening) {
    core.open_error = failure ? *failure : SshError(SshFailureKind::Disconnected, "canal encerrado antes de abrir");
  } else if (core.state == ChannelCore::State::Open) {
    core.inbox.push_back(ChannelMessage{ChannelMessage::Kind::Close, {}, 0});
  }
  core.state = ChannelCore::State::Ended;
  for (const auto& request : core.requests) {
    // A request already on its way (its caller went on without the reply)
    // is not failed after the fact: its caller may not have seen it done
    // yet, and the channel's end reaches it through recv.
    if (request->done) continue;
    request->done = true;
    request->error = failure ? *failure : SshError(SshFailureKind::Disconnected, "canal encerrado");
  }
  core.requests.clear();
  core.drop_outbox();
  core.changed.notify_all();
}

void ConnectionCore::end_all(const SshError& failure) {
  // Marked first: whoever sees a channel end must also see the connection gone.
  closed = true;
  for (const auto& core : channels) end_channel(*core, failure);
  channels.clear();
  std::vector<std::shared_ptr<ChannelCore>> waiting;
  {
    std::lock_guard lock(mutex);
    ended = true;
    waiting.swap(incoming);
  }
  for (const auto& core : waiting) end_channel(*core, failure);
}

void ConnectionCore::open_step(ChannelCore& core) {
  ssh_session raw = session->raw();
  if (!core.channel) {
    core.channel = ssh_channel_new(raw);
    if (!core.channel) {
      end_channel(core, SshError(ssh_failure_of(raw, "ssh_channel_new").kind, ssh_failure_of(raw, "ssh_channel_new").text));
      return;
    }
  }
  int rc;
  if (core.open_kind == ChannelCore::OpenKind::Session) {
    rc = ssh_channel_open_session(core.channel);
  } else {
    rc = ssh_channel_open_forward(core.channel, core.host.c_str(), core.port, core.originator.c_str(),
                                  core.originator_port);
  }
  if (rc == SSH_AGAIN) return;
  if (rc != SSH_OK) {
    const SshFailure failure = ssh_failure_of(raw, "abertura de canal");
    ssh_channel_free(core.channel);
    core.channel = nullptr;
    end_channel(core, SshError(failure.kind, failure.text));
    return;
  }
  ssh_callbacks_init(&core.callbacks);
  core.callbacks.userdata = &core;
  core.callbacks.channel_exit_status_function = on_exit_status;
  core.callbacks.channel_exit_signal_function = on_exit_signal;
  ssh_set_channel_callbacks(core.channel, &core.callbacks);
  std::lock_guard lock(core.mutex);
  core.state = ChannelCore::State::Open;
  core.changed.notify_all();
}

// One round of work on an open channel. False when the channel is finished
// and can be dropped from the connection's list.
bool ConnectionCore::advance(ChannelCore& core) {
  ssh_session raw = session->raw();
  {
    std::unique_lock lock(core.mutex);
    if (core.close_requested) {
      lock.unlock();
      end_channel(core, SshError(SshFailureKind::Disconnected, "canal fechado"));
      return false;
    }
  }
  if (core.state == ChannelCore::State::Opening) {
    open_step(core);
    std::lock_guard lock(core.mutex);
    return core.state != ChannelCore::State::Ended;
  }

  // Requests, one at a time in their order.
  while (true) {
    std::shared_ptr<PendingRequest> request;
    {
      std::lock_guard lock(core.mutex);
      if (core.requests.empty()) break;
      request = core.requests.front();
    }
    const int rc = send_request(core.channel, *request);
    request->sent = true;
    if (rc == SSH_AGAIN) {
      std::lock_guard lock(core.mutex);
      if (!request->wait_for_reply && !request->done) {
        request->done = true;  // on its way: the caller goes on
        core.changed.notify_all();
      }
      break;
    }
    std::optional<SshError> refusal;
    if (rc != SSH_OK) {
      const SshFailure failure = ssh_failure_of(raw, "pedido de canal recusado");
      refusal = SshError(failure.kind, failure.text);
    }
    bool unanswered_refusal = false;
    {
      std::lock_guard lock(core.mutex);
      core.requests.pop_front();
      if (!request->done) {
        request->done = true;
        request->error = refusal;
      } else if (refusal) {
        unanswered_refusal = true;
      }
      core.changed.notify_all();
    }
    // A refused request nobody waits for leaves a channel nothing can use:
    // it ends, so that its reader does not wait for output that never comes.
    if (unanswered_refusal) {
      end_channel(core, refusal);
      return false;
    }
  }

  // Writes, as far as the peer's window allows. Writers only append to the
  // outbox and only this thread takes from it, so the front piece stays where
  // it is while the lock is released and is handed to the library in place.
  while (true) {
    const std::string* front = nullptr;
    bool send_eof = false;
    {
      std::lock_guard lock(core.mutex);
      if (core.input_refused) {
        break;
      } else if (!core.outbox.empty()) {
        front = &core.outbox.front();
      } else if (core.eof_requested && !core.eof_sent) {
        send_eof = true;
      } else {
        break;
      }
    }
    if (send_eof) {
      ssh_channel_send_eof(core.channel);
      core.eof_sent = true;
      break;
    }
    const std::size_t left = front->size() - core.outbox_front_sent;
    const int written =
        ssh_channel_write(core.channel, front->data() + core.outbox_front_sent, static_cast<std::uint32_t>(left));
    if (written < 0) {
      // On a live session the refusal is the channel's own: the peer has
      // closed it, typically a command that ended without reading all of its
      // input. Its output, end and exit status may be waiting in the library
      // still, so only the input ends here and the reading goes on.
      if (!ssh_is_connected(raw)) {
        const SshFailure failure = ssh_failure_of(raw, "escrita no canal");
        end_channel(core, SshError(failure.kind, failure.text));
        return false;
      }
      std::lock_guard lock(core.mutex);
      core.input_refused = true;
      core.drop_outbox();
      core.changed.notify_all();
      break;
    }
    {
      std::lock_guard lock(core.mutex);
      core.outbox_bytes -= static_cast<std::size_t>(written);
      if (static_cast<std::size_t>(written) == left) {
        core.outbox.pop_front();
        core.outbox_front_sent = 0;
      } else {
        core.outbox_front_sent += static_cast<std::size_t>(written);
      }
      core.changed.notify_all();
    }
    if (static_cast<std::size_t>(written) < left) break;
  }

  // Whether the peer had closed the channel before this round's reads: a
  // close taken off the socket by one of them (with the end of file before
  // it) is seen by the polls of the next round, which the packets it took
  // start at once, so its end of file is never passed over.
  const bool closed_by_peer = ssh_channel_is_closed(core.channel) != 0;
  // Reads, while the inbox has room.
  int out_rc = 0;
  int err_rc = 0;
  bool attempted = false;
  while (true) {
    {
      std::lock_guard lock(core.mutex);
      if (core.queued_data >= kInboxCapacity) break;
    }
    attempted = true;
    out_rc = read_available(core, 0);
    if (out_rc > 0) continue;
    err_rc = read_available(core, 1);
    if (err_rc > 0) continue;
    break;
  }
  // With a full inbox nothing was read: what follows waits for the next round.
  if (!attempted) return true;
  const bool drained = out_rc <= 0 && err_rc <= 0;
  if (drained && out_rc == SSH_EOF && err_rc == SSH_EOF && !core.eof_delivered) {
    core.eof_delivered = true;
    core.push(ChannelMessage{ChannelMessage::Kind::Eof, {}, 0});
  }
  if (!core.exit_delivered && drained && (core.eof_delivered || closed_by_peer) &&
      (core.exit_status || core.exit_signal)) {
    core.exit_delivered = true;
    if (core.exit_status) {
      core.push(ChannelMessage{ChannelMessage::Kind::ExitStatus, {}, *core.exit_status});
    } else {
      core.push(ChannelMessage{ChannelMessage::Kind::ExitSignal, *core.exit_signal, 0});
    }
  }
  if (closed_by_peer && drained) {
    end_channel(core, std::nullopt);
    return false;
  }
  return true;
}

// Takes what the library already holds for the channel's stream (stdout or
// stderr) without waiting, and queues it in messages of at most kReadChunk
// bytes. Returns the bytes taken, or the library's end-of-file or error code.
int ConnectionCore::read_available(ChannelCore& core, int is_stderr) {
  const int buffered = ssh_channel_poll(core.channel, is_stderr);
  if (buffered <= 0) return buffered;
  if (!read_buffer) read_buffer.reset(new char[kReadRequest]);
  // Data is buffered, so this returns at once; asking for the whole buffer
  // is what widens the receive window.
  const int taken = ssh_channel_read_timeout(core.channel, read_buffer.get(), kReadRequest, is_stderr, 0);
  if (taken <= 0) return taken;
  const auto kind = is_stderr ? ChannelMessage::Kind::ExtendedData : ChannelMessage::Kind::Data;
  const auto total = static_cast<std::size_t>(taken);
  for (std::size_t at = 0; at < total; at += kReadChunk) {
    core.push(ChannelMessage{kind, std::string(read_buffer.get() + at, std::min(kReadChunk, total - at)),
                             static_cast<std::uint32_t>(is_stderr)});
  }
  return taken;
}

void ConnectionCore::send_disconnect() {
  ssh_session raw = session->raw();
  if (ssh_is_connected(raw)) {
    // Flush what is queued and let one poll round mark the socket writable,
    // so that the disconnect message goes out before the stream is dropped.
    ssh_blocking_flush(raw, 1000);
    ssh_event_dopoll(event, 0);
  }
  for (const auto& core : channels) {
    if (core->channel) ssh_remove_channel_callbacks(core->channel, &core->callbacks);
    // The library frees its channels itself when it disconnects.
    core->channel = nullptr;
  }
  ssh_event_remove_session(event, raw);
  const socket_t library_fd = ssh_get_fd(raw);
  ssh_disconnect(raw);
  // With a stream given by descriptor the library leaves it open on
  // disconnect; it is the library's own duplicate, so close it here.
  if (library_fd != SSH_INVALID_SOCKET) ::close(library_fd);
}

// The server may hold a small message back (Nagle) until its previous one is
// acknowledged, and a delayed acknowledgement of ours costs ~40 ms on each
// such exchange (a channel's open confirmation after the server's host-key
// announcement, for one). Quick acknowledgement avoids that; the kernel drops
// it again by itself, so it is asked for before every wait.
void ConnectionCore::arm_quick_ack(socket_t fd) {
  if (!quick_ack || fd == SSH_INVALID_SOCKET) return;
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) != 0) quick_ack = false;
}

void ConnectionCore::run() {
  ssh_session raw = session->raw();
  std::optional<std::chrono::steady_clock::time_point> next_keepalive;
  if (options.keepalive_interval) next_keepalive = deadline_after(*options.keepalive_interval);
  std::uint64_t packets_seen = counter.in_packets;
  unsigned unanswered = 0;
  bool keepalive_sent = false;
  // Packets read by the last time the heap's free top went back.
  std::uint64_t packets_at_release = counter.in_packets;

  while (true) {
    dirty = false;
    const std::uint64_t packets_before_round = counter.in_packets;
    bool disconnect = false;
    {
      std::lock_guard lock(mutex);
      if (stop_requested) {
        disconnect = true;
      } else if (disconnect_requested) {
        disconnect = true;
      }
      for (auto& core : incoming) channels.push_back(std::move(core));
      incoming.clear();
    }
    if (disconnect) {
      send_disconnect();
      end_all(SshError(SshFailureKind::Disconnected, "conexão SSH encerrada"));
      return;
    }

    for (std::size_t i = 0; i < channels.size();) {
      if (advance(*channels[i])) {
        ++i;
      } else {
        channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }

    if (!ssh_is_connected(raw)) {
      log::debug(log::kSshSession, "conexão SSH terminada pelo servidor", {{"error", ssh_get_error(raw)}});
      ssh_event_remove_session(event, raw);
      end_all(SshError(SshFailureKind::Disconnected, ssh_failure_of(raw, "conexão SSH terminada").text));
      return;
    }

    int timeout_ms = static_cast<int>(kIdlePollWait.get().count());
    if (next_keepalive) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *next_keepalive) {
        if (counter.in_packets != packets_seen) {
          packets_seen = counter.in_packets;
          unanswered = 0;
        } else if (keepalive_sent) {
          ++unanswered;
        }
        if (unanswered >= options.keepalive_count_max) {
          log::debug(log::kSshSession, "servidor SSH não respondeu aos keepalives");
          ssh_event_remove_session(event, raw);
          end_all(SshError(SshFailureKind::ConnectionTimeout, "servidor SSH não respondeu aos keepalives"));
          return;
        }
        // A second call sends a new request when the first only collected
        // the answer to the previous one.
        ssh_send_keepalive(raw);
        ssh_send_keepalive(raw);
        keepalive_sent = true;
        *next_keepalive = now + *options.keepalive_interval;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next_keepalive - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, timeout_ms));
    }
    {
      std::lock_guard lock(mutex);
      if (!incoming.empty() || stop_requested || disconnect_requested) timeout_ms = 0;
    }
    if (dirty) timeout_ms = 0;
    // A library call of this round (the poll of a channel's other stream, a
    // write, a keepalive) may have taken packets off the socket that hold
    // data for a channel already visited. The socket shows nothing of them
    // any more, so waiting in poll would leave that data unread until the
    // time-out: go round again at once instead.
    if (counter.in_packets != packets_before_round) timeout_ms = 0;
    if (timeout_ms > 0) arm_quick_ack(ssh_get_fd(raw));
    // After traffic, the first quiet wait is cut short: when it passes with
    // nothing read, what the traffic left in this thread's heap (the library's
    // packets, the channels' incoming messages) goes back to the system
    // instead of staying resident for the connection's life.
    const bool release_when_quiet = counter.in_packets != packets_at_release && timeout_ms > 0;
    std::chrono::steady_clock::time_point poll_started{};
    if (release_when_quiet) {
      timeout_ms = std::min(timeout_ms, static_cast<int>(kQuietBeforeHeapRelease.count()));
      poll_started = std::chrono::steady_clock::now();
    }
    ssh_event_dopoll(event, timeout_ms);
    if (release_when_quiet && counter.in_packets == packets_before_round &&
        std::chrono::steady_clock::now() - poll_started >= kQuietBeforeHeapRelease) {
      release_thread_heap_top();
      packets_at_release = counter.in_packets;
    }
  }
}

// ---- SshChannel -------------------------------------------------------------

SshChannel::SshChannel(std::shared_ptr<SshConnection> connection, std::shared_ptr<ChannelCore> core)
    : connection_(std::move(connection)), core_(std::move(core)) {}

SshChannel::SshChannel(SshChannel&& other) noexcept = default;

SshChannel& SshChannel::operator=(SshChannel&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::move(other.connection_);
    core_ = std::move(other.core_);
  }
  return *this;
}

SshChannel::~SshChannel() { close(); }

void SshChannel::close() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->close_requested) return;
    core_->close_requested = true;
    core_->changed.notify_all();
  }
  core_->owner->wake_up();
}

std::optional<ChannelMessage> SshChannel::recv(Deadline deadline, const CancellationToken* cancel) {
  CancelRegistration registration = wake_on_cancel(cancel, core_->mutex, core_->changed);
  std::unique_lock lock(core_->mutex);
  wait_until_ready(lock, core_->changed, deadline, cancel, [&] {
    return core_->close_requested || !core_->inbox.empty() || core_->state == ChannelCore::State::Ended;
  });
  if (core_->close_requested || core_->inbox.empty()) return std::nullopt;
  ChannelMessage message = std::move(core_->inbox.front());
  core_->inbox.pop_front();
  bool resume_reading = false;
  if (message.kind == ChannelMessage::Kind::Data || message.kind == ChannelMessage::Kind::ExtendedData) {
    resume_reading = core_->queued_data-- == kInboxCapacity;
  }
  lock.unlock();
  if (resume_reading) core_->owner->wake_up();
  return message;
}

void SshChannel::write(std::string_view bytes, Deadline deadline, const CancellationToken* cancel) {
  if (bytes.empty()) return;
  write(std::string(bytes), deadline, cancel);
}

void SshChannel::write(std::string&& bytes, Deadline deadline, const CancellationToken* cancel) {
  if (bytes.empty()) return;
  {
    CancelRegistration registration = wake_on_cancel(cancel, core_->mutex, core_->changed);
    std::unique_lock lock(core_->mutex);
    wait_until_ready(lock, core_->changed, deadline, cancel, [&] {
      return core_->close_requested || core_->state != ChannelCore::State::Open || core_->eof_requested ||
             core_->input_refused || core_->outbox_bytes < kOutboxLimit;
    });
    if (core_->close_requested || core_->state != ChannelCore::State::Open || core_->eof_requested ||
        core_->input_refused) {
      throw SshError(SshFailureKind::Disconnected, "o canal SSH não aceita mais dados");
    }
    core_->outbox_bytes += bytes.size();
    core_->outbox.push_back(std::move(bytes));
  }
  core_->owner->wake_up();
}

void SshChannel::send_eof() {
  {
    std::lock_guard lock(core_->mutex);
    core_->eof_requested = true;
  }
  core_->owner->wake_up();
}

void SshChannel::request(int kind, std::string_view argument, bool wait_for_reply, Deadline deadline,
                         const CancellationToken* cancel) {
  auto request = std::make_shared<PendingRequest>();
  request->kind = kind;
  request->argument = std::string(argument);
  request->wait_for_reply = wait_for_reply;
  submit(std::move(request), deadline, cancel);
}

void SshChannel::submit(std::shared_ptr<PendingRequest> request, Deadline deadline,
                        const CancellationToken* cancel) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->close_requested || core_->state != ChannelCore::State::Open) {
      throw SshError(SshFailureKind::Disconnected, "o canal SSH está fechado");
    }
    core_->requests.push_back(request);
  }
  core_->owner->wake_up();
  CancelRegistration registration = wake_on_cancel(cancel, core_->mutex, core_->changed);
  std::unique_lock lock(core_->mutex);
  wait_until_ready(lock, core_->changed, deadline, cancel, [&] { return request->done; });
  if (request->error) throw *request->error;
}

void SshChannel::request_exec(std::string_view command, bool wait_for_reply, Deadline deadline,
                              const CancellationToken* cancel) {
  request(kExecRequest, command, wait_for_reply, deadline, cancel);
}

void SshChannel::request_subsystem(std::string_view name, bool wait_for_reply, Deadline deadline,
                                   const CancellationToken* cancel) {
  request(kSubsystemRequest, name, wait_for_reply, deadline, cancel);
}

void SshChannel::request_pty(std::string_view terminal_type, std::uint32_t cols, std::uint32_t rows,
                             bool wait_for_reply, Deadline deadline, const CancellationToken* cancel) {
  auto request = std::make_shared<PendingRequest>();
  request->kind = kPtyRequest;
  request->argument = std::string(terminal_type);
  request->cols = cols;
  request->rows = rows;
  request->wait_for_reply = wait_for_reply;
  submit(std::move(request), deadline, cancel);
}

void SshChannel::request_shell(bool wait_for_reply, Deadline deadline, const CancellationToken* cancel) {
  request(kShellRequest, {}, wait_for_reply, deadline, cancel);
}

void SshChannel::request_window_change(std::uint32_t cols, std::uint32_t rows, Deadline deadline,
                                       const CancellationToken* cancel) {
  auto request = std::make_shared<PendingRequest>();
  request->kind = kWindowChangeRequest;
  request->cols = cols;
  request->rows = rows;
  submit(std::move(request), deadline, cancel);
}

// ---- SshConnection ----------------------------------------------------------

std::shared_ptr<SshConnection> SshConnection::start(std::shared_ptr<SshClientSession> session,
                                                    const SshConnectionOptions& options) {
  std::shared_ptr<SshConnection> connection(new SshConnection());
  auto core = std::make_shared<ConnectionCore>();
  core->session = std::move(session);
  core->options = options;
  core->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!core->wake) throw SshError(SshFailureKind::Other, std::string("eventfd: ") + std::strerror(errno));
  ssh_session raw = core->session->raw();
  ssh_set_counters(raw, nullptr, &core->counter);
  ssh_set_blocking(raw, 0);
  core->event = ssh_event_new();
  if (!core->event || ssh_event_add_session(core->event, raw) != SSH_OK ||
      ssh_event_add_fd(core->event, core->wake.get(), POLLIN, drain_wake, nullptr) != SSH_OK) {
    if (core->event) ssh_event_free(core->event);
    throw SshError(SshFailureKind::Other, "não foi possível preparar o laço de eventos SSH");
  }
  ConnectionCore* raw_core = core.get();
  core->thread = NamedThread("ssh-io", [raw_core] {
    try {
      raw_core->run();
    } catch (const std::exception& failure) {
      log::error(log::kSshSession, "falha no laço de eventos SSH", {{"error", failure.what()}});
      raw_core->end_all(SshError(SshFailureKind::Other, failure.what()));
    }
  });
  connection->core_ = std::move(core);
  return connection;
}

SshConnection::~SshConnection() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->stop_requested = true;
  }
  core_->closed = true;
  core_->wake_up();
  core_->thread.join();
  ssh_event_remove_fd(core_->event, core_->wake.get());
  ssh_event_free(core_->event);
}

std::shared_ptr<ChannelCore> SshConnection::open_channel(std::shared_ptr<ChannelCore> core, Deadline deadline,
                                                         const CancellationToken* cancel) {
  core->owner = core_.get();
  {
    std::lock_guard lock(core_->mutex);
    if (core_->ended || core_->disconnect_requested || core_->stop_requested) {
      throw SshError(SshFailureKind::Disconnected, "a conexão SSH foi encerrada");
    }
    core_->incoming.push_back(core);
  }
  core_->wake_up();
  // From here the handle owns the channel: a caller that stops waiting drops
  // it, and the I/O thread closes it once it is open.
  SshChannel handle(shared_from_this(), core);
  CancelRegistration registration = wake_on_cancel(cancel, core->mutex, core->changed);
  std::unique_lock lock(core->mutex);
  wait_until_ready(lock, core->changed, deadline, cancel,
                   [&] { return core->state != ChannelCore::State::Opening; });
  if (core->state != ChannelCore::State::Open) {
    throw core->open_error ? *core->open_error : SshError(SshFailureKind::Disconnected, "canal não aberto");
  }
  lock.unlock();
  handle.core_.reset();  // the caller builds its own handle
  handle.connection_.reset();
  return core;
}

SshChannel SshConnection::open_session_channel(Deadline deadline, const CancellationToken* cancel) {
  auto core = std::make_shared<ChannelCore>();
  core->open_kind = ChannelCore::OpenKind::Session;
  return SshChannel(shared_from_this(), open_channel(std::move(core), deadline, cancel));
}

SshChannel SshConnection::open_direct_tcpip(const std::string& host, std::uint16_t port, const std::string& originator,
                                            std::uint16_t originator_port, Deadline deadline,
                                            const CancellationToken* cancel) {
  auto core = std::make_shared<ChannelCore>();
  core->open_kind = ChannelCore::OpenKind::DirectTcpip;
  core->host = host;
  core->port = port;
  core->originator = originator;
  core->originator_port = originator_port;
  return SshChannel(shared_from_this(), open_channel(std::move(core), deadline, cancel));
}

void SshConnection::disconnect() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->disconnect_requested) return;
    core_->disconnect_requested = true;
  }
  core_->closed = true;
  core_->wake_up();
}

bool SshConnection::is_closed() const { return core_->closed.load(); }

}  // namespace qv

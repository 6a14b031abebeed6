// The live SSH sessions of the application, by session id, behind a
// reader-writer lock that serves waiters in arrival order. Everything that
// works over SSH reaches a session through the look-ups here; each session
// records the window that opened it, and the look-ups that name a window
// refuse a session of another one.
//
// The registry also holds the known-hosts store and the pending host-key
// confirmations, and offers the workspace-trust area its view of sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/owner_keys.h"
#include "runtime/task_handle.h"
#include "runtime/sync.h"
#include "ssh/connection.h"
#include "ssh/events.h"
#include "ssh/host_key.h"
#include "ssh/known_hosts.h"
#include "ssh/records.h"
#include "ssh/sftp_client.h"

namespace qv {

class SshIdentityResolver;

// Who and what a session is connected to; the host key is the one the
// host-key check accepted.
struct SshSessionTarget {
  std::string profile_id;
  std::string username;
  std::string host;
  std::string host_key_type;
  std::string host_key_fingerprint;
  std::uint16_t port = 0;
};

// A message to a terminal's output pump.
struct TerminalControl {
  enum class Kind { Input, Resize, Close };
  Kind kind = Kind::Close;
  std::string bytes;       // Input: the text's UTF-8 bytes, unchanged
  std::uint32_t cols = 0;  // Resize
  std::uint32_t rows = 0;

  static TerminalControl input(std::string bytes) { return {Kind::Input, std::move(bytes), 0, 0}; }
  static TerminalControl resize(std::uint32_t cols, std::uint32_t rows) { return {Kind::Resize, {}, cols, rows}; }
  static TerminalControl close() { return {Kind::Close, {}, 0, 0}; }
};

// A terminal's controls queue up without bound (sending never blocks) until
// the pump closes the channel as it stops: input sent after that is refused.
inline constexpr std::size_t kTerminalControlsUnbounded = std::numeric_limits<std::size_t>::max();

// Queues `message` for the pump; false when there is no pump or it stopped.
bool send_terminal_control(const std::shared_ptr<Channel<TerminalControl>>& queue, TerminalControl message);

// An interactive terminal channel of a session, as the session keeps it.
struct SshTerminalChannel {
  std::optional<OneShot<std::monostate>::Promise> ready_signal;
  std::string workspace_key;
  std::shared_ptr<Channel<TerminalControl>> control_queue;
  TaskHandle pump_task;
  // Shared with the pump: whoever sets it first reports the channel's end to
  // the UI, so that a channel is reported closed once.
  std::shared_ptr<std::atomic<bool>> closed_reported = std::make_shared<std::atomic<bool>>(false);
};

// The answer of a session's shell probe, and the lock its one asking holds.
struct SshShellProbe {
  std::mutex mutex;
  std::optional<bool> usable;
};

struct SshSessionEntry {
  std::string owner_window;
  std::string profile_id;
  SshSessionTarget target;
  std::string initial_path;
  std::shared_ptr<SshConnection> client;
  std::map<std::string, SshTerminalChannel> channels;
  std::shared_ptr<SftpClient> sftp;
  SshStatus status = SshStatus::Connected;
  // Whether the account runs a POSIX shell with GNU coreutils, asked once
  // per session by whoever needs to know first.
  std::shared_ptr<SshShellProbe> shell_probe = std::make_shared<SshShellProbe>();

  // Connected and its connection has not ended.
  bool is_connected() const { return status == SshStatus::Connected && client && !client->is_closed(); }
};

// The session map behind its arrival-order reader-writer lock. Readers hold
// the lock only for map access unless a caller says otherwise; nothing that
// waits on the network runs under it except where the caller chose so.
class SshSessionMap {
 public:
  template <class F>
  auto read(F&& f) {
    std::shared_lock lock(lock_);
    return f(std::as_const(entries_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(lock_);
    return f(entries_);
  }
  FifoRwLock& lock() { return lock_; }
  // Under lock() only.
  std::unordered_map<std::string, SshSessionEntry>& entries() { return entries_; }

 private:
  FifoRwLock lock_;
  std::unordered_map<std::string, SshSessionEntry> entries_;
};

// What the trust revocation's teardown asks of this owner; the workspace id
// is compared byte for byte with the lease key each running thing recorded.
// A terminal channel closed by the teardown, for "ssh://channelClosed".
struct ClosedTerminalChannel {
  std::string session_id;
  std::string channel_id;
  friend bool operator==(const ClosedTerminalChannel&, const ClosedTerminalChannel&) = default;
};

class TerminalChannelRevocation {
 public:
  virtual ~TerminalChannelRevocation() = default;
  // Under the session registry's write lock, removes the workspace's channels
  // from every session's channel table (whatever its window); after releasing
  // it closes each like close_terminal_channel does (pump stopped, close
  // request queued, completion awaited for at most 2 s, outcome ignored).
  // Returns the pairs closed, in close order; the teardown emits the events.
  virtual std::vector<ClosedTerminalChannel> close_workspace_terminal_channels(const std::string& workspace_id) = 0;
};

class SshSessionRegistry : public TerminalChannelRevocation {
 public:
  SshSessionRegistry(std::shared_ptr<KnownHostsStore> known_hosts, std::shared_ptr<PerformanceRecorder> performance);

  std::vector<ClosedTerminalChannel> close_workspace_terminal_channels(const std::string& workspace_id) override;

  const std::shared_ptr<SshSessionMap> sessions;
  const std::shared_ptr<KnownHostsStore> known_hosts;
  const std::shared_ptr<PendingFingerprints> pending_fingerprints;
  // Where the sessions, their channels and SFTP clients record their spans.
  const std::shared_ptr<PerformanceRecorder> performance;

  // How the workspace-trust area resolves SSH workspaces; owned here, the
  // trust store keeps a weak reference.
  const std::shared_ptr<SshIdentityResolver>& identity_resolver() const { return identity_resolver_; }

 private:
  std::shared_ptr<SshIdentityResolver> identity_resolver_;
};

std::shared_ptr<SshSessionRegistry> create_ssh_session_registry(std::shared_ptr<KnownHostsStore> known_hosts,
                                                                std::shared_ptr<PerformanceRecorder> performance);

// The session's SFTP client; not_found "sessão" for an unknown id. Checks
// neither window nor status.
std::shared_ptr<SftpClient> session_sftp_client(SshSessionRegistry& registry, const std::string& session_id);
// Succeeds when the session exists and belongs to the window; not_found
// "sessão", or permission_denied "sessão de outra janela".
void require_window_session(SshSessionRegistry& registry, const std::string& session_id,
                            const std::string& window_label);
// require_window_session, then the session's SFTP client.
std::shared_ptr<SftpClient> window_sftp_client(SshSessionRegistry& registry, const std::string& session_id,
                                               const std::string& window_label);
std::optional<std::string> get_session_profile_id(SshSessionRegistry& registry, const std::string& session_id);
// A connected session of the profile owned by the window.
std::optional<std::string> find_window_profile_session(SshSessionRegistry& registry, const std::string& window_label,
                                                       const std::string& profile_id);
// A connected session of the key's profile owned by its window (by any
// window for a key without one).
std::optional<std::string> find_connected_profile_session(SshSessionRegistry& registry, const WindowProfileKey& key);

// A session channel of a connected session with `command_line` started on it.
// The server's reply to the exec request is awaited only with
// `wait_for_reply`, which turns a refused request into the SSH failure's
// AppError instead of a channel that just closes. Throws not_found "sessão
// SSH conectada", or the SSH failure's AppError; the wait for the channel
// ends at `deadline` (SshTimeout) or when `cancel` fires (SshCanceled).
SshChannel open_session_channel(SshSessionRegistry& registry, const std::string& session_id,
                                std::string_view command_line, Deadline deadline = kNoDeadline,
                                const CancellationToken* cancel = nullptr, bool wait_for_reply = false);

// Stops a terminal channel taken out of its session: fires its ready signal,
// queues Close, waits up to 2 s for its pump and aborts it after that.
void stop_terminal_channel(SshTerminalChannel channel);

// Removes the session and ends it: every channel gets Close and its pump is
// aborted, the disconnect message is handed to the connection, and the owner
// window gets "ssh://status" "disconnected". False (nothing done) when the
// session was no longer registered.
bool close_ssh_session(SshSessionRegistry& registry, const SshEventSink& emit, const std::string& session_id);
// Closes every session the window owns, one after the other.
void close_window_ssh_sessions(SshSessionRegistry& registry, const SshEventSink& emit, const std::string& window_label);

inline constexpr NamedWait kTerminalStopWait{"ssh.terminal.stop", std::chrono::seconds(2)};
inline constexpr NamedWait kSessionWatchInterval{"ssh.session.watch", std::chrono::milliseconds(500)};

// Watches a registered session until it leaves the registry (then ends
// silently) or its connection ends by itself: then the session is removed,
// each terminal channel is stopped and reported "ssh://channelClosed", and
// the owner window gets "ssh://status" "error". Looks on the timer's thread;
// parks no thread of its own.
void watch_ssh_channel_close(const std::shared_ptr<SshSessionMap>& sessions,
                             const std::shared_ptr<SshConnection>& connection, SshEventSink emit,
                             const std::string& session_id, const std::string& owner_window);

}  // namespace qv

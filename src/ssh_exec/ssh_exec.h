// A command line run over a connected SSH session, and the shape of its
// collected output. The command line is used as given: building and quoting
// it is the caller's job.
//
// Closing a channel does not end the command behind it: the server leaves it
// running until it ends by itself. So every command starts as a RemoteCommand,
// which learns the remote process group first and, when given up, kills that
// group over a second channel of the same connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "runtime/cancellation.h"
#include "runtime/owner_keys.h"
#include "runtime/waits.h"
#include "ssh/connection.h"

namespace qv {

class SshSessionRegistry;

// How long a stop may take to reach the server (the wrapper's first line, the
// second channel and its answer), and how long the group has after TERM
// before it gets KILL.
inline constexpr NamedWait kRemoteCommandStopWait{"ssh.exec.stop", std::chrono::seconds(5)};
inline constexpr NamedWait kRemoteCommandKillWait{"ssh.exec.kill", std::chrono::seconds(2)};

// A command line running on its own exec channel. The line runs inside a
// wrapper whose first output line names the remote shell's process id, which
// is also its process group (the server starts each exec in a new session);
// that line is taken out of standard output and never reaches the reader.
// Used by one thread at a time.
class RemoteCommand {
 public:
  // Opens a channel on the connected session `session_id` of the registry and
  // starts the line there; the server's reply to the exec request is awaited
  // only with `wait_for_reply`. Throws AppError.
  static RemoteCommand start(SshSessionRegistry& registry, const std::string& session_id,
                             std::string_view command_line, Deadline deadline = kNoDeadline,
                             const CancellationToken* cancel = nullptr, bool wait_for_reply = false);

  RemoteCommand(RemoteCommand&& other) noexcept;
  RemoteCommand& operator=(RemoteCommand&&) = delete;
  RemoteCommand(const RemoteCommand&) = delete;
  RemoteCommand& operator=(const RemoteCommand&) = delete;
  // A command given up before it ended is stopped.
  ~RemoteCommand();

  // As SshChannel::recv, without the wrapper's line.
  std::optional<ChannelMessage> recv(Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr);
  // For the command's standard input.
  SshChannel& channel() { return channel_; }

  // Unless the command has ended (exit reported and output closed, or the
  // channel closed): sends TERM to its process group over a second channel,
  // KILL after kRemoteCommandKillWait when the group is still there, then
  // closes the channel. Never throws; a server that cannot be reached within
  // kRemoteCommandStopWait is left as it is. Idempotent.
  void stop() noexcept;

  // Starts /bin/sh on the session, whatever the account's login shell is
  // (fish, csh and the like included), waiting for its script on standard
  // input in the form posix_shell_input gives. The login shell parses only
  // one exec of /bin/sh with a single-quoted word, which every shell reads
  // alike, and /bin/sh itself writes the wrapper's line. Throws AppError.
  static RemoteCommand start_posix_shell(SshSessionRegistry& registry, const std::string& session_id,
                                         Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr,
                                         bool wait_for_reply = false);
  // The standard input that makes such a shell run `script` (POSIX sh).
  // With `rest`, the script reads its own standard input, which is `rest`
  // byte for byte, empty or not: /bin/sh reads ahead of what it runs, so
  // such a script is read by its exact length first. Without, the script
  // must not read its standard input.
  static std::string posix_shell_input(std::string_view script,
                                       std::optional<std::string_view> rest = std::nullopt);

  // The wrapped line as sent to the server.
  static std::string wrapped_line(std::string_view command_line);

 private:
  explicit RemoteCommand(SshChannel channel) : channel_(std::move(channel)) {}
  // The next message as it arrived, noting how far the command got.
  std::optional<ChannelMessage> next(Deadline deadline, const CancellationToken* cancel);
  // Takes the group line out of the held standard output once it is there.
  void take_group_line(bool at_end);

  SshChannel channel_;
  std::deque<ChannelMessage> ready_;
  std::string held_;
  bool group_seen_ = false;
  std::optional<long> group_;
  bool eof_ = false;
  bool exited_ = false;
  bool closed_ = false;
  bool stopped_ = false;
};

// What the agent's command keeps of each stream, and its longest limit.
inline constexpr std::size_t kSshExecStreamLimit = 1'048'576;
inline constexpr std::uint64_t kSshExecMaxTimeoutSecs = 120;

struct SshExecOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::uint32_t> exit_code;
  bool truncated = false;
};

// The length of one second of the agent's command limit; tests shorten it so
// that a time-out case does not wait whole seconds.
inline constexpr NamedWait kSshExecSecond{"ssh.exec.second", std::chrono::seconds(1)};

// The canceled error of a search or listing its caller stopped.
AppError search_canceled_error();

}  // namespace qv

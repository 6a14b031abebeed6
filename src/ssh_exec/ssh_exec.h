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

// A command line running on its own exec channel. Command lines are POSIX
// shell lines, and /bin/sh runs them whatever the account's login shell is:
// what the login shell itself reads is one line that every shell reads
// alike (sh, bash, dash, zsh, fish, tcsh, csh, BusyBox sh), an exec of
// /bin/sh with the script in words that hold no quote, no line feed and
// nothing any of them expands, which /bin/sh puts back together
// (login_line). The script runs inside a wrapper whose first output line
// names the remote shell's process id, which is also its process group (the
// server starts each exec in a new session), and which marks the start of
// standard error the same way: those lines, and whatever the login shell's
// start-up files wrote before them, never reach the reader. Used by one
// thread at a time.
class RemoteCommand {
 public:
  // Opens a channel on the connected session `session_id` of the registry and
  // starts the line there; the server's reply to the exec request is awaited
  // only with `wait_for_reply`. Throws AppError: validation for a line
  // holding a NUL, which no shell keeps, and the channel's failures.
  static RemoteCommand start(SshSessionRegistry& registry, const std::string& session_id,
                             std::string_view command_line, Deadline deadline = kNoDeadline,
                             const CancellationToken* cancel = nullptr, bool wait_for_reply = false);

  RemoteCommand(RemoteCommand&& other) noexcept;
  RemoteCommand& operator=(RemoteCommand&&) = delete;
  RemoteCommand(const RemoteCommand&) = delete;
  RemoteCommand& operator=(const RemoteCommand&) = delete;
  // A command given up before it ended is stopped.
  ~RemoteCommand();

  // As SshChannel::recv, without the wrapper's lines and what came before
  // them.
  std::optional<ChannelMessage> recv(Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr);

  // For the command's standard input.
  SshChannel& channel() { return channel_; }

  // Unless the command has ended (exit reported and output closed, or the
  // channel closed): sends TERM to its process group over a second channel,
  // KILL after kRemoteCommandKillWait when the group is still there, then
  // closes the channel. Never throws; a server that cannot be reached within
  // kRemoteCommandStopWait is left as it is. Idempotent.
  void stop() noexcept;

  // Starts /bin/sh on the session, as start does, waiting for its script on
  // standard input in the form posix_shell_input gives. Throws AppError.
  static RemoteCommand start_posix_shell(SshSessionRegistry& registry, const std::string& session_id,
                                         Deadline deadline = kNoDeadline, const CancellationToken* cancel = nullptr,
                                         bool wait_for_reply = false);
  // The status of such a shell that ran nothing of its input: the input did
  // not begin as posix_shell_input began it (a start-up file of the login
  // shell read some of it first) or ended before its first line.
  static constexpr int kNoScript = 125;
  // The standard input that makes this shell (started by
  // start_posix_shell) run `script` (POSIX sh). With `rest`, the script
  // reads its own standard input, which is `rest` byte for byte, empty or
  // not: /bin/sh reads ahead of what it runs, so such a script is read by
  // its exact length first. Without, the script must not read its standard
  // input.
  std::string posix_shell_input(std::string_view script, std::optional<std::string_view> rest = std::nullopt) const;

  // The command line inside its wrapper, as /bin/sh runs it.
  static std::string wrapped_line(std::string_view command_line);
  // The line the login shell reads for a POSIX shell script: /bin/sh runs
  // `script` byte for byte, with $0 "/bin/sh" and no arguments.
  static std::string login_line(std::string_view script);

 private:
  explicit RemoteCommand(SshChannel channel) : channel_(std::move(channel)) {}
  // The next message as it arrived, noting how far the command got.
  std::optional<ChannelMessage> next(Deadline deadline, const CancellationToken* cancel);
  // One message into ready_, or into what a stream holds until its
  // wrapper's line came; false at the channel's end.
  bool pull(Deadline deadline, const CancellationToken* cancel);
  // Takes the group line, and what came before it, out of the held
  // standard output once it is there (all of it at the end).
  void take_group_line(bool at_end);
  // The same for standard error's marker.
  void take_start_tag(bool at_end);

  SshChannel channel_;
  std::deque<ChannelMessage> ready_;
  std::string held_;
  std::string held_err_;
  // What the first line of a start_posix_shell's input begins with.
  std::string input_key_;
  bool group_seen_ = false;
  bool err_seen_ = false;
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

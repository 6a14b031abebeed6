#include "ssh_exec/ssh_exec.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

// The wrapper's line: a record separator, this tag, the process id in
// decimal, a line feed.
constexpr std::string_view kGroupTag = "\x1eQVPGID:";
// Standard output held back while the wrapper's line is looked for; shell
// start-up files may print before it, but never this much.
constexpr std::size_t kGroupLineSearchLimit = 65'536;

bool ended_by(const ChannelMessage& message) {
  return message.kind == ChannelMessage::Kind::ExitStatus || message.kind == ChannelMessage::Kind::ExitSignal ||
         message.kind == ChannelMessage::Kind::Close;
}

// A duration as `sleep` takes it: whole seconds, or a decimal fraction.
std::string sleep_seconds(std::chrono::milliseconds wait) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, wait.count()));
  std::string text = std::to_string(ms / 1000);
  if (const std::uint64_t rest = ms % 1000) {
    const std::string fraction = std::to_string(rest);
    text.append(".").append(3 - fraction.size(), '0').append(fraction);
  }
  return text;
}

// A POSIX shell line run by /bin/sh whatever the login shell is: the login
// shell only execs /bin/sh with the line as one single-quoted word. The line
// holds no single quote, and no backslash that fish would take with the next
// character.
std::string in_posix_shell(std::string_view line) {
  return fmt::format("exec /bin/sh -c '{}'", line);
}

// TERM to the group; if it was there, KILL after the wait from a background
// job whose streams are not the channel's, so the channel ends at once. Run
// by /bin/sh, since a login shell such as fish has no `if ...; then`.
std::string kill_group_line(long group) {
  const std::string target = "-- -" + std::to_string(group);
  return in_posix_shell("if kill -s TERM " + target + " 2>/dev/null; then { sleep " +
                        sleep_seconds(kRemoteCommandKillWait.get()) + "; kill -s KILL " + target +
                        "; } >/dev/null 2>&1 </dev/null & fi");
}

// The shell of start_posix_shell: the wrapper's line, then the first line of
// its input (read a byte at a time, so nothing after it is taken), which
// either reads the rest of the input as the script or reads the script by
// its length.
constexpr std::string_view kPosixShellLine =
    "printf \"\\036QVPGID:%s\\n\" \"$$\"; IFS= read -r qv_first || exit 1; eval \"$qv_first\"";

void kill_remote_group(SshConnection& connection, long group, Deadline deadline) {
  SshChannel killer = connection.open_session_channel(deadline);
  killer.request_exec(kill_group_line(group), true, deadline);
  while (std::optional<ChannelMessage> message = killer.recv(deadline)) {
    if (ended_by(*message)) break;
  }
}

}  // namespace

std::string RemoteCommand::wrapped_line(std::string_view command_line) {
  // The shell that runs the line is the one the server started for this
  // channel: a session leader, so its process id is its process group, which
  // every process of the line joins unless it makes a group of its own.
  std::string line = "printf '\\036QVPGID:%s\\n' \"$$\"\n";
  line.append(command_line);
  return line;
}

RemoteCommand RemoteCommand::start_posix_shell(SshSessionRegistry& registry, const std::string& session_id,
                                               Deadline deadline, const CancellationToken* cancel,
                                               bool wait_for_reply) {
  return RemoteCommand(open_session_channel(registry, session_id, in_posix_shell(kPosixShellLine), deadline, cancel,
                                            wait_for_reply));
}

std::string RemoteCommand::posix_shell_input(std::string_view script, std::optional<std::string_view> rest) {
  std::string input;
  if (!rest) {
    // The script is all of the input, so /bin/sh may read it its own way.
    input.reserve(script.size() + 14);
    input.append(". /dev/stdin\n").append(script);
    return input;
  }
  input = fmt::format("eval \"$(head -c {})\"\n", script.size());
  input.reserve(input.size() + script.size() + rest->size());
  input.append(script).append(*rest);
  return input;
}

RemoteCommand RemoteCommand::start(SshSessionRegistry& registry, const std::string& session_id,
                                   std::string_view command_line, Deadline deadline,
                                   const CancellationToken* cancel, bool wait_for_reply) {
  return RemoteCommand(
      open_session_channel(registry, session_id, wrapped_line(command_line), deadline, cancel, wait_for_reply));
}

RemoteCommand::RemoteCommand(RemoteCommand&& other) noexcept
    : channel_(std::move(other.channel_)),
      ready_(std::move(other.ready_)),
      held_(std::move(other.held_)),
      group_seen_(other.group_seen_),
      group_(other.group_),
      eof_(other.eof_),
      exited_(other.exited_),
      closed_(other.closed_),
      stopped_(other.stopped_) {
  other.stopped_ = true;
}

RemoteCommand::~RemoteCommand() { stop(); }

std::optional<ChannelMessage> RemoteCommand::next(Deadline deadline, const CancellationToken* cancel) {
  std::optional<ChannelMessage> message = channel_.recv(deadline, cancel);
  if (!message || message->kind == ChannelMessage::Kind::Close) {
    closed_ = true;
  } else if (message->kind == ChannelMessage::Kind::Eof) {
    eof_ = true;
  } else if (ended_by(*message)) {
    exited_ = true;
  }
  return message;
}

void RemoteCommand::take_group_line(bool at_end) {
  if (group_seen_) return;
  const std::size_t at = held_.find(kGroupTag);
  const std::size_t end = at == std::string::npos ? std::string::npos : held_.find('\n', at);
  if (end != std::string::npos) {
    const std::string_view digits = std::string_view(held_).substr(at + kGroupTag.size(), end - at - kGroupTag.size());
    long value = 0;
    const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Only a real group: -1 would reach every process of the user, 0 the
    // killer's own group.
    if (error == std::errc() && rest == digits.data() + digits.size() && value > 1) group_ = value;
    held_.erase(at, end + 1 - at);
  } else if (!at_end && held_.size() <= kGroupLineSearchLimit) {
    return;
  }
  group_seen_ = true;
  if (!held_.empty()) ready_.push_back(ChannelMessage{ChannelMessage::Kind::Data, std::move(held_), 0});
  held_.clear();
}

std::optional<ChannelMessage> RemoteCommand::recv(Deadline deadline, const CancellationToken* cancel) {
  while (ready_.empty()) {
    std::optional<ChannelMessage> message = next(deadline, cancel);
    if (!message) {
      take_group_line(true);
      if (ready_.empty()) return std::nullopt;
      break;
    }
    if (message->kind == ChannelMessage::Kind::Data && !group_seen_) {
      held_.append(message->bytes);
      take_group_line(false);
      continue;
    }
    // Standard output is over: what was held goes out before the end.
    if (message->kind != ChannelMessage::Kind::ExtendedData) take_group_line(true);
    ready_.push_back(std::move(*message));
  }
  ChannelMessage message = std::move(ready_.front());
  ready_.pop_front();
  return message;
}

void RemoteCommand::stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  const auto ended = [&] { return closed_ || (eof_ && exited_); };
  try {
    if (!ended()) {
      const Deadline deadline = deadline_after(kRemoteCommandStopWait.get());
      // Given up right after its start: the wrapper's line is on its way.
      while (!group_seen_ && !ended()) {
        std::optional<ChannelMessage> message = next(deadline, nullptr);
        if (!message) break;
        if (message->kind == ChannelMessage::Kind::Data) {
          held_.append(message->bytes);
          take_group_line(false);
        }
      }
      ready_.clear();
      const std::shared_ptr<SshConnection> connection = channel_.connection();
      channel_.close();
      if (group_ && !ended() && connection) kill_remote_group(*connection, *group_, deadline);
    }
  } catch (...) {
    // A server that cannot be reached in time keeps the command; the caller
    // has given up on it either way.
  }
  channel_.close();
}

AppError search_canceled_error() { return new_app_error(AppErrorKind::Canceled, "Pesquisa cancelada."); }

}  // namespace qv

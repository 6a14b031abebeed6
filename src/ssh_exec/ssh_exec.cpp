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
#include "text/shell_quote.h"
#include "text/uuid.h"

namespace qv {
namespace {

// The wrapper's line: this tag, the process id in decimal, a line feed.
// Written by echo, so that a shell's line needs no backslash (see
// login_line).
constexpr std::string_view kGroupTag = "QV-PGID:";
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

// What /bin/sh runs of the line: it puts the script back together from its
// arguments, clears them (the script sees none, as under `sh -c`) and runs
// it in this shell.
constexpr std::string_view kLineDecoder = "qv_s=$(printf %b \"$@\"); set --; eval \"unset qv_s;$qv_s\"";
// The longest word of the line: csh refuses words of some 8 KiB.
constexpr std::size_t kLineWordLimit = 1024;

// The marker that the wrapper writes to standard error ahead of the
// command: what came before it is the login shell's start-up talk.
constexpr std::string_view kStartTag = "QV-START\n";

// TERM to the group; if it was there, KILL after the wait from a background
// job whose streams are not the channel's, so the channel ends at once.
std::string kill_group_line(long group) {
  const std::string target = "-- -" + std::to_string(group);
  return RemoteCommand::login_line("if kill -s TERM " + target + " 2>/dev/null; then { sleep " +
                                   sleep_seconds(kRemoteCommandKillWait.get()) + "; kill -s KILL " + target +
                                   "; } >/dev/null 2>&1 </dev/null & fi");
}

// The shell of start_posix_shell: the wrapper's lines, then the first line
// of its input (read a byte at a time, so nothing after it is taken), which
// either reads the rest of the input as the script or reads the script by
// its length. That line must begin with the shell's own key: a start-up
// file of the login shell that read standard input first took some of it,
// and then nothing of what is left runs.
std::string posix_shell_line(std::string_view key) {
  return RemoteCommand::wrapped_line(fmt::format(
      "IFS= read -r qv_first || exit {none}; "
      "case $qv_first in qv{key}:*) ;; *) exit {none} ;; esac; eval \"unset qv_first; ${{qv_first#qv{key}:}}\"",
      fmt::arg("key", key), fmt::arg("none", RemoteCommand::kNoScript)));
}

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
  // channel, which the login shell replaced with /bin/sh: a session leader,
  // so its process id is its process group, which every process of the line
  // joins unless it makes a group of its own.
  std::string line = "echo \"QV-PGID:$$\"; echo QV-START >&2; ";
  line.append(command_line);
  return line;
}

std::string RemoteCommand::login_line(std::string_view script) {
  // A short script of printable characters without a backslash needs no
  // decoding: the line gives it to /bin/sh as it is, which spares /bin/sh
  // the decoder's subshell.
  const bool printable = std::all_of(script.begin(), script.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '\\';
  });
  std::string line = "exec /bin/sh -c ";
  if (printable) {
    std::string word = text::login_shell_words(script);
    if (word.size() <= kLineWordLimit) {
      line += word.empty() ? std::string(":") : word;
      return line + " /bin/sh";
    }
  }
  line += text::login_shell_words(kLineDecoder);
  line += " /bin/sh";
  if (!script.empty()) {
    line += ' ';
    line += text::login_shell_words(script, kLineWordLimit);
  }
  return line;
}

RemoteCommand RemoteCommand::start_posix_shell(SshSessionRegistry& registry, const std::string& session_id,
                                               Deadline deadline, const CancellationToken* cancel,
                                               bool wait_for_reply) {
  std::string key = text::new_uuid_v4();
  RemoteCommand started(
      open_session_channel(registry, session_id, login_line(posix_shell_line(key)), deadline, cancel, wait_for_reply));
  started.input_key_ = std::move(key);
  return started;
}

std::string RemoteCommand::posix_shell_input(std::string_view script, std::optional<std::string_view> rest) const {
  std::string input = "qv" + input_key_ + ":";
  if (!rest) {
    // The script is all of the input, so /bin/sh may read it its own way.
    input.reserve(input.size() + script.size() + 14);
    input.append(". /dev/stdin\n").append(script);
    return input;
  }
  input += fmt::format("eval \"$(head -c {})\"\n", script.size());
  input.reserve(input.size() + script.size() + rest->size());
  input.append(script).append(*rest);
  return input;
}

RemoteCommand RemoteCommand::start(SshSessionRegistry& registry, const std::string& session_id,
                                   std::string_view command_line, Deadline deadline,
                                   const CancellationToken* cancel, bool wait_for_reply) {
  // No shell keeps a NUL of a script: the line would run something else.
  if (command_line.find('\0') != std::string_view::npos) {
    throw validation_error("O comando contém um caractere nulo, que nenhum shell do servidor lê.");
  }
  return RemoteCommand(open_session_channel(registry, session_id, login_line(wrapped_line(command_line)), deadline,
                                            cancel, wait_for_reply));
}

RemoteCommand::RemoteCommand(RemoteCommand&& other) noexcept
    : channel_(std::move(other.channel_)),
      ready_(std::move(other.ready_)),
      held_(std::move(other.held_)),
      held_err_(std::move(other.held_err_)),
      input_key_(std::move(other.input_key_)),
      group_seen_(other.group_seen_),
      err_seen_(other.err_seen_),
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
    // What came before it is the talk of the login shell's start-up files.
    held_.erase(0, end + 1);
  } else if (!at_end && held_.size() <= kGroupLineSearchLimit) {
    return;
  }
  group_seen_ = true;
  if (!held_.empty()) ready_.push_back(ChannelMessage{ChannelMessage::Kind::Data, std::move(held_), 0});
  held_.clear();
}

void RemoteCommand::take_start_tag(bool at_end) {
  if (err_seen_) return;
  const std::size_t at = held_err_.find(kStartTag);
  if (at != std::string::npos) {
    held_err_.erase(0, at + kStartTag.size());
  } else if (!at_end && held_err_.size() <= kGroupLineSearchLimit) {
    return;
  }
  err_seen_ = true;
  if (!held_err_.empty()) {
    ready_.push_back(ChannelMessage{ChannelMessage::Kind::ExtendedData, std::move(held_err_), 0});
  }
  held_err_.clear();
}

bool RemoteCommand::pull(Deadline deadline, const CancellationToken* cancel) {
  std::optional<ChannelMessage> message = next(deadline, cancel);
  const auto streams_over = [&] {
    take_group_line(true);
    take_start_tag(true);
  };
  if (!message) {
    streams_over();
    return false;
  }
  if (message->kind == ChannelMessage::Kind::Data && !group_seen_) {
    held_.append(message->bytes);
    take_group_line(false);
    return true;
  }
  if (message->kind == ChannelMessage::Kind::ExtendedData && !err_seen_) {
    held_err_.append(message->bytes);
    take_start_tag(false);
    return true;
  }
  // The output is over: what was held goes out before the end.
  if (message->kind != ChannelMessage::Kind::Data && message->kind != ChannelMessage::Kind::ExtendedData) {
    streams_over();
  }
  ready_.push_back(std::move(*message));
  return true;
}

std::optional<ChannelMessage> RemoteCommand::recv(Deadline deadline, const CancellationToken* cancel) {
  while (ready_.empty()) {
    if (!pull(deadline, cancel)) {
      if (ready_.empty()) return std::nullopt;
      break;
    }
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
        if (!pull(deadline, nullptr)) break;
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

#include "ssh_exec/ssh_exec.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "performance/performance.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

struct Collector {
  explicit Collector(std::size_t limit) : limit(limit) {}

  void append(std::string& buffer, std::string_view bytes) {
    const std::size_t room = limit - std::min(limit, buffer.size());
    if (bytes.size() > room) truncated = true;
    buffer.append(bytes.substr(0, room));
  }

  // Applies one message; true when the reading ends.
  bool apply(const ChannelMessage& message) {
    switch (message.kind) {
      case ChannelMessage::Kind::Data:
        append(out, message.bytes);
        return false;
      case ChannelMessage::Kind::ExtendedData:
        append(err, message.bytes);
        return false;
      case ChannelMessage::Kind::Eof:
        eof = true;
        return exit_code.has_value();
      case ChannelMessage::Kind::ExitStatus:
        exit_code = message.code;
        return eof;
      case ChannelMessage::Kind::Close:
        return true;
      case ChannelMessage::Kind::ExitSignal:
        return false;
    }
    return false;
  }

  SshExecOutput output() const {
    return SshExecOutput{text::utf8_lossy(out), text::utf8_lossy(err), exit_code, truncated};
  }

  std::size_t limit;
  std::string out;
  std::string err;
  std::optional<std::uint32_t> exit_code;
  bool eof = false;
  bool truncated = false;
};

AppError canceled_search() { return new_app_error(AppErrorKind::Canceled, "Pesquisa cancelada."); }

std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The client of the first connected session of the profile (in the window,
// when one is named). Only the status is asked, not whether the connection
// has closed under it: a dead connection then fails on the channel open.
std::shared_ptr<SshConnection> find_exec_client(SshSessionRegistry& registry, const std::string& window_label,
                                                const std::string& profile_id) {
  return registry.sessions->read([&](const auto& entries) -> std::shared_ptr<SshConnection> {
    for (const auto& [id, entry] : entries) {
      if (entry.status != SshStatus::Connected || entry.profile_id != profile_id) continue;
      if (!window_label.empty() && entry.owner_window != window_label) continue;
      return entry.client;
    }
    return nullptr;
  });
}

SshExecOutput run_ssh_exec_channel(SshSessionRegistry& registry, const std::string& window_label,
                                   const std::string& profile_id, std::string_view command_line,
                                   SshDeadline deadline) {
  // The registry lock is held for the look-up only, never while the server is
  // waited for, so a slow command cannot hold up connects and disconnects.
  std::shared_ptr<SshConnection> client = find_exec_client(registry, window_label, profile_id);
  if (!client) throw validation_error("Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA.");
  try {
    SshChannel channel = client->open_session_channel(deadline);
    channel.request_exec(command_line, true, deadline);
    Collector collector(kSshExecStreamLimit);
    while (std::optional<ChannelMessage> message = channel.recv(deadline)) {
      if (collector.apply(*message)) break;
    }
    return collector.output();
  } catch (const SshTimeout&) {
    throw timeout_error();
  } catch (const SshError& failure) {
    throw app_error_from_ssh(failure.failure());
  }
}

SshExecOutput read_cancellable(SshChannel& channel, const CancellationToken& cancel,
                               Guarded<OutputLineConsumer>* consumer) {
  Collector collector(kSshExecCancellableStreamLimit);
  try {
    while (std::optional<ChannelMessage> message = channel.recv(kNoDeadline, &cancel)) {
      if (consumer && message->kind == ChannelMessage::Kind::Data) {
        try {
          auto guard = consumer->lock();
          feed_output_lines(*guard, message->bytes);
        } catch (const LockPoisoned&) {
        }
      }
      if (collector.apply(*message)) break;
    }
  } catch (const SshCanceled&) {
    channel.close();
    throw canceled_search();
  } catch (const SshError& failure) {
    throw app_error_from_ssh(failure.failure());
  }
  if (cancel.is_cancelled()) {
    channel.close();
    throw canceled_search();
  }
  return collector.output();
}

}  // namespace

SshExecOutput ssh_exec(SshSessionRegistry& registry, const std::string& window_label, std::string_view profile_key,
                       std::string_view command_line, std::uint64_t timeout_secs) {
  const auto start = std::chrono::steady_clock::now();
  std::string window = window_label;
  std::string profile_id(profile_key);
  if (const auto nul = profile_key.find('\0'); nul != std::string_view::npos) {
    window = std::string(profile_key.substr(0, nul));
    profile_id = std::string(profile_key.substr(nul + 1));
  }
  const std::uint64_t secs = std::clamp<std::uint64_t>(timeout_secs, 1, kSshExecMaxTimeoutSecs);
  const SshDeadline deadline = start + std::chrono::seconds(secs);
  SshExecOutput output = run_ssh_exec_channel(registry, window, profile_id, command_line, deadline);
  record_performance_span("ssh.exec", elapsed_since(start), output.stdout_text.size() + output.stderr_text.size(), 1,
                          2);
  return output;
}

SshExecOutput ssh_exec_cancellable(SshChannel& channel, const CancellationToken& cancel) {
  return read_cancellable(channel, cancel, nullptr);
}

SshExecOutput ssh_exec_cancellable_lines(SshChannel& channel, const CancellationToken& cancel,
                                         Guarded<OutputLineConsumer>& consumer) {
  return read_cancellable(channel, cancel, &consumer);
}

void feed_output_lines(OutputLineConsumer& consumer, std::string_view chunk) {
  consumer.pending.append(chunk);
  std::size_t start = 0;
  std::size_t newline;
  while ((newline = consumer.pending.find('\n', start)) != std::string::npos) {
    const std::string line = text::utf8_lossy(std::string_view(consumer.pending).substr(start, newline + 1 - start));
    start = newline + 1;
    if (consumer.on_line) consumer.on_line(text::trim_end_white_space(line));
  }
  consumer.pending.erase(0, start);
}

}  // namespace qv

#include "remote_search/remote_exec.h"

#include <algorithm>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
#include "ssh_exec/ssh_exec.h"
#include "text/utf8.h"

namespace qv {
namespace {

void append_capped(std::string& buffer, std::string_view bytes, bool& truncated) {
  const std::size_t room = kSshExecCancellableStreamLimit - std::min(kSshExecCancellableStreamLimit, buffer.size());
  if (bytes.size() > room) truncated = true;
  buffer.append(bytes.substr(0, room));
}

}  // namespace

SshExecOutput run_remote_search_command(SshSessionRegistry& registry, const RemoteExecRequest& request) {
  const auto started = SshClock::now();
  const auto limit = std::clamp(request.time_limit, std::chrono::milliseconds(1),
                                std::chrono::milliseconds(std::chrono::seconds(120)));
  const SshDeadline deadline = started + limit;
  if (request.cancel.is_cancelled()) throw search_canceled_error();
  const std::optional<std::string> session_id = find_connected_profile_session(registry, request.scope);
  if (!session_id) {
    throw validation_error(request.no_session_message);
  }
  SshExecOutput output;
  std::string out;
  std::string err;
  bool eof = false;
  try {
    // A run given up (token, limit, consumer) stops the command's process
    // group on the server as the command goes out of scope.
    RemoteCommand command = RemoteCommand::start(registry, *session_id, request.command_line);
    while (std::optional<ChannelMessage> message = command.recv(deadline, &request.cancel)) {
      bool done = false;
      switch (message->kind) {
        case ChannelMessage::Kind::Data:
          // A consumer sees every byte, so nothing of the stream is lost
          // and no second copy is kept that could count as dropped output.
          if (request.on_stdout) {
            request.on_stdout(message->bytes);
          } else {
            append_capped(out, message->bytes, output.truncated);
          }
          break;
        case ChannelMessage::Kind::ExtendedData:
          append_capped(err, message->bytes, output.truncated);
          break;
        case ChannelMessage::Kind::Eof:
          eof = true;
          done = output.exit_code.has_value();
          break;
        case ChannelMessage::Kind::ExitStatus:
          output.exit_code = message->code;
          done = eof;
          break;
        case ChannelMessage::Kind::Close:
          done = true;
          break;
        case ChannelMessage::Kind::ExitSignal:
          break;
      }
      if (done) break;
      // A stop asked from inside the consumer (result limit) takes effect
      // before the next message is awaited.
      if (request.cancel.is_cancelled()) throw SshCanceled();
    }
  } catch (const SshCanceled&) {
    throw search_canceled_error();
  } catch (const SshTimeout&) {
    throw timeout_error();
  } catch (const SshError& failure) {
    throw app_error_from_ssh(failure.failure());
  }
  output.stdout_text = text::utf8_lossy(out);
  output.stderr_text = text::utf8_lossy(err);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SshClock::now() - started);
  registry.performance->record("ssh.exec", static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())),
                               out.size() + err.size(), 1, 2);
  return output;
}

}  // namespace qv

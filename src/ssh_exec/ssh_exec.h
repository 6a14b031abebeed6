// One command line run over a connected SSH session with its output
// collected: `ssh_exec` finds the session, opens the channel and gives up
// after its timeout; the cancellable forms read a channel their caller has
// already started and stop when the caller's token fires. The command line is
// used as given: building and quoting it is the caller's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancellation.h"
#include "runtime/sync.h"

namespace qv {

class SshChannel;
class SshSessionRegistry;

inline constexpr std::size_t kSshExecStreamLimit = 1'048'576;
inline constexpr std::size_t kSshExecCancellableStreamLimit = 16'777'216;
inline constexpr std::uint64_t kSshExecMaxTimeoutSecs = 120;

struct SshExecOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::uint32_t> exit_code;
  bool truncated = false;
};

// Receives every complete output line (line feed, carriage return and other
// trailing white space removed) as it arrives; bytes after the last line feed
// wait in `pending` for the next chunk or for the caller's final flush.
struct OutputLineConsumer {
  std::string pending;
  std::function<void(std::string_view line)> on_line;
};

// `profile_key` is a profile id, or a window label, one NUL and a profile id
// (the label then replaces `window_label`; an empty label matches any window).
// The timeout is clamped to 1..120 s and covers the whole run. Throws AppError.
SshExecOutput ssh_exec(SshSessionRegistry& registry, const std::string& window_label, std::string_view profile_key,
                       std::string_view command_line, std::uint64_t timeout_secs);

// Collects a started channel's output until it ends; when `cancel` fires the
// channel is closed and the canceled error ("Pesquisa cancelada.") thrown.
SshExecOutput ssh_exec_cancellable(SshChannel& channel, const CancellationToken& cancel);
// The same, handing every data chunk to the consumer first (skipped silently
// while its lock is poisoned).
SshExecOutput ssh_exec_cancellable_lines(SshChannel& channel, const CancellationToken& cancel,
                                         Guarded<OutputLineConsumer>& consumer);

void feed_output_lines(OutputLineConsumer& consumer, std::string_view chunk);

}  // namespace qv

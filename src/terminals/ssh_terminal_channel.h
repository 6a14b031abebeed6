// Interactive shells on SSH sessions. Opening one starts its output pump, a
// task that alone touches the channel from then on: it waits until the UI is
// ready for output, then carries the UI's input, resizes and close to the
// channel and batches the channel's output into "ssh://data" events. The
// commands reach a terminal only through its record in the session's
// channel map (the ready signal and the control queue).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/waits.h"
#include "terminals/local_terminal.h"

namespace qv {

class SshSessionRegistry;
class WorkspaceTrustStore;

// Pending output up to this size goes out on arrival when the last arrival
// flush is at least one flush interval old; from the large size on it goes
// out at once; in between it waits for the idle timer.
inline constexpr std::size_t kSshTerminalSmallBatch = 512;
inline constexpr std::size_t kSshTerminalLargeBatch = 262'144;
inline constexpr NamedWait kSshTerminalFlushInterval{"ssh.terminal.flush", std::chrono::milliseconds(8)};

// Window check, trust, channel with a pseudo-terminal and a shell, the
// workspace script as first input, the pump, the record; the channel id.
// Throws AppError.
std::string open_ssh_terminal_channel(const std::shared_ptr<SshSessionRegistry>& registry, WorkspaceTrustStore& trust,
                                      TerminalEventSink emit, const std::string& window_label,
                                      const std::string& session_id, const std::string& workspace_path);

// Releases the pump: output flows from now on. Throws AppError.
void ssh_terminal_channel_ready(SshSessionRegistry& registry, WorkspaceTrustStore& trust, const std::string& window_label, const std::string& session_id,
                                const std::string& channel_id);
// Queues a new size (0 included) for the pump. Throws AppError.
void ssh_terminal_resize(SshSessionRegistry& registry, WorkspaceTrustStore& trust, const std::string& window_label, const std::string& session_id,
                         const std::string& channel_id, std::uint32_t cols, std::uint32_t rows);
// Queues the text's bytes unchanged for the pump. Throws AppError.
void ssh_terminal_input(SshSessionRegistry& registry, WorkspaceTrustStore& trust, const std::string& window_label, const std::string& session_id,
                        const std::string& channel_id, std::string data);
// Takes the record out and stops its pump (at most the stop wait). A channel
// that is not there is no error. Throws AppError for the session checks.
void close_ssh_terminal_channel(SshSessionRegistry& registry, const std::string& window_label,
                                const std::string& session_id, const std::string& channel_id);

}  // namespace qv

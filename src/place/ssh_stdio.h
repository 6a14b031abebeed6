// The standard streams of a command on an SSH exec channel as two rpc
// transports: one reads standard output and writes standard input, the other
// reads standard error. A thread of the process's own reads the channel and
// sorts its messages into the two streams (each bounded, so a stream nobody
// reads holds the channel up rather than growing), never mixing them.
#pragma once

#include <memory>
#include <utility>

#include "place/process.h"
#include "runtime/cancellation.h"
#include "ssh_exec/ssh_exec.h"

namespace qv {

// Each stream keeps at most this many unread bytes before the reading thread
// waits for its reader.
inline constexpr std::size_t kSshStdioStreamBuffer = 1024 * 1024;

// Takes the started command over. Cancelling `stop`, dropping the stdout
// transport, or stop() on (or dropping) the returned process kills the remote
// process group; closing the stdout transport only ends the command's input.
StdioProcess ssh_stdio_process(RemoteCommand command, CancellationToken stop);

}  // namespace qv

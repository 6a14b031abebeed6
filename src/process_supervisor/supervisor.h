// Starting supervised processes and following them to their end. Every
// launch validates its description, derives the process's token from the
// workspace's trust lease (so revoking trust stops it), registers it under the
// caps, and hands the caller what it needs:
// - stdio launches (language servers, debug adapters, lints): the process's
//   standard streams, plus for a local child an exit report;
// - task and test launches: a bounded stream of output chunks and an exit
//   report.
// The watchers end a process when its token is cancelled, remove its registry
// entry and only then send its one exit report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/cancellation.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/process.h"
#include "process_supervisor/registry.h"
#include "process_supervisor/launch.h"

namespace qv {

class PlaceHandle;

inline constexpr std::size_t kDevOutputCapacity = 128;
inline constexpr std::size_t kDevOutputReadBytes = 8192;

enum class DevProcessStream { Stdout, Stderr };
enum class ProcessTransport { Local, Ssh };

struct DevProcessOutput {
  DevProcessStream stream = DevProcessStream::Stdout;
  std::string bytes;
};

struct DevProcessExit {
  // A failed wait (local), or the signal that ended an SSH process.
  std::optional<std::string> error;
  std::optional<std::int32_t> code;
  // The token was cancelled when the report was made.
  bool cancelled = false;
};

using DevExitReceiver = OneShot<DevProcessExit>::Future;
using DevExitSender = OneShot<DevProcessExit>::Promise;

// The sending side of a process's output stream. Copies share one end; the
// stream ends for the receiver once every copy is gone.
class DevOutputSender {
 public:
  explicit DevOutputSender(std::shared_ptr<Channel<DevProcessOutput>> channel);
  // Puts a copy of `bytes` on the stream, waiting for room. False (chunk
  // dropped) when the process is being stopped or the receiver is gone.
  bool forward(const CancellationToken& cancel, DevProcessStream stream, std::string_view bytes) const;
  // Gives this copy's share of the end up now.
  void release() { end_.reset(); }

 private:
  struct End;
  std::shared_ptr<End> end_;
};

// The receiving side; dropping it tells the senders nobody reads any more.
class DevOutputReceiver {
 public:
  explicit DevOutputReceiver(std::shared_ptr<Channel<DevProcessOutput>> channel) : channel_(std::move(channel)) {}
  DevOutputReceiver(DevOutputReceiver&&) noexcept = default;
  DevOutputReceiver& operator=(DevOutputReceiver&&) noexcept = default;
  ~DevOutputReceiver();
  // The next chunk; none once the stream has ended.
  std::optional<DevProcessOutput> recv() { return channel_->recv(); }
  std::optional<DevProcessOutput> recv_for(std::chrono::nanoseconds timeout) { return channel_->recv_for(timeout); }
  // Every chunk the stream holds is waiting to be read and the process's
  // reader waits for room: nothing more is read from the process until a
  // chunk is taken.
  bool is_backed_up() const { return channel_->is_backed_up(); }

 private:
  std::shared_ptr<Channel<DevProcessOutput>> channel_;
};

// Byte streams of a stdio process. Reads return 0 at the end; failures throw.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::size_t read(std::span<char> buffer) = 0;
};
// `source.read`, with a failure other than an AppError as the internal error.
std::size_t read_some(ByteReader& source, std::span<char> buffer);

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual void write_all(std::string_view bytes) = 0;
  // Writes a short message (at most PIPE_BUF bytes) whole when that needs no
  // wait for the process, returning true; false, with nothing written, when
  // it would wait, the writer cannot tell or the write failed (write_all
  // then fails as well).
  virtual bool write_now(std::string_view bytes) {
    (void)bytes;
    return false;
  }
  // End of input for the process.
  virtual void close() = 0;
};

struct DevProcessHandle {
  // Local processes only.
  std::optional<DevExitReceiver> exit;
  std::string id;
  std::unique_ptr<ByteWriter> stdin_writer;
  std::unique_ptr<ByteReader> stdout_reader;
  CancellationToken cancel;
  // Local processes, and SSH processes started with their standard error
  // kept apart.
  std::unique_ptr<ByteReader> stderr_reader;
  ProcessTransport transport = ProcessTransport::Local;
};

struct DevOutputProcess {
  std::string id;
  DevOutputReceiver output;
  CancellationToken cancel;
  DevExitReceiver exit;
};

// Every launch runs `command` where `place` says (its folder, its session
// over SSH), validated first, and registers it under the place's workspace
// with a token derived from the place's lease. A local child gets only the
// allow-listed part of this process's environment (`command.env` is not
// used); over SSH `command.merge_stderr` is not used either: each launch
// decides it.
//
// Stdio launches: over SSH the first merges the remote stderr into stdout, the
// second keeps it apart (its own reader) and stops the remote process group
// when the token is cancelled or the streams are dropped. The stop token also
// wakes a read that waits on a pipe or a channel: it then reads the end. An
// SSH stdio process has no watcher: its caller reads until the token is
// cancelled and then calls forget_dev_process.
DevProcessHandle start_stdio_dev_process(PlaceHandle& place, const PlaceCommand& command,
                                         DevProcessRegistry& registry);
DevProcessHandle start_stdio_server_process(PlaceHandle& place, const PlaceCommand& command,
                                            DevProcessRegistry& registry);

// Task and test launches.
DevOutputProcess spawn_task_or_test_process(PlaceHandle& place, const PlaceCommand& command,
                                            DevProcessRegistry& registry);

// The exit-signal text of an SSH process: "O processo SSH encerrou por sinal
// TERM." for the usual names, Custom("...") with escapes for any other.
std::string ssh_exit_signal_message(std::string_view signal_name);

}  // namespace qv

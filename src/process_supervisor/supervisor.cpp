#include "process_supervisor/supervisor.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "place/handle.h"
#include "place/process.h"
#include "rpc/stderr_collector.h"
#include "runtime/exit_watch.h"
#include "runtime/task_pool.h"
#include "ssh/connection.h"
#include "ssh_exec/ssh_exec.h"
#include "workspace_trust/lease.h"

namespace qv {

struct DevOutputSender::End {
  explicit End(std::shared_ptr<Channel<DevProcessOutput>> channel) : channel(std::move(channel)) {}
  End(const End&) = delete;
  End& operator=(const End&) = delete;
  ~End() { channel->close(); }
  std::shared_ptr<Channel<DevProcessOutput>> channel;
};

DevOutputSender::DevOutputSender(std::shared_ptr<Channel<DevProcessOutput>> channel)
    : end_(std::make_shared<End>(std::move(channel))) {}

bool DevOutputSender::forward(const CancellationToken& cancel, DevProcessStream stream, std::string_view bytes) const {
  if (!end_ || cancel.is_cancelled()) return false;
  // A stop wakes a sender waiting for room; the chunk is then dropped, and so
  // is everything the process writes afterwards.
  auto stop = cancel.on_cancel([channel = end_->channel] { channel->close(); });
  if (!end_->channel->send(DevProcessOutput{stream, std::string(bytes)})) return false;
  return true;
}

DevOutputReceiver::~DevOutputReceiver() {
  if (channel_) channel_->close();
}

namespace {

constexpr std::string_view kStartFailure = "Não foi possível iniciar o processo de desenvolvimento \"{}\": {}";

std::string start_failure_message(const std::string& executable, const std::string& reason) {
  std::string message(kStartFailure);
  message.replace(message.find("{}"), 2, executable);
  message.replace(message.find("{}"), 2, reason);
  return message;
}

// Reads one output stream of a local task or test child until it ends, the
// token is cancelled or nobody reads any more. What arrives once the token
// is cancelled is dropped by forward().
void pump_process_output(const std::shared_ptr<rpc::Transport>& pipe, DevProcessStream stream,
                         DevOutputSender sender, const CancellationToken& cancel) {
  std::vector<char> buffer(kDevOutputReadBytes, 0);
  for (;;) {
    const rpc::ReadResult read = pipe->read(buffer.data(), buffer.size(), cancel);
    if (read.status != rpc::ReadResult::Status::Data) return;
    if (!sender.forward(cancel, stream, std::string_view(buffer.data(), read.size))) return;
  }
}

DevProcessExit local_exit_report(const ExitStatus& status, const CancellationToken& cancel) {
  DevProcessExit report;
  report.cancelled = cancel.is_cancelled();
  if (status.exit_code) {
    report.code = *status.exit_code;
  } else if (status.signal) {
    // A child we ended on request reports 1, like a process terminated with
    // that code; any other signal the shell's 128 + signal.
    report.code = report.cancelled ? 1 : 128 + *status.signal;
  } else {
    report.error = "o estado de saída do processo foi perdido";
  }
  return report;
}

void finish(DevProcessMap& map, const std::string& id, const DevExitSender& exit, DevProcessExit report) {
  try {
    remove_dev_process_entry(map, id);
  } catch (const AppError&) {
    // The entry stays and no report is sent: the receiver sees the sender gone.
    return;
  }
  exit.set(std::move(report));
}

// The watcher owns the child from here until its end, whatever becomes of
// the caller's handle. The child was started with `cancel` as its stop
// token, so stopping kills its whole group; one already exited keeps its own
// status, since a reaped child is never signalled.
void start_local_watcher(StdioProcess child, const std::string& id, const CancellationToken& cancel,
                         const std::shared_ptr<DevProcessMap>& map, const DevExitSender& exit) {
  auto owned = std::make_shared<StdioProcess>(std::move(child));
  owned->watch_exit([owned, id, cancel, map, exit](ExitStatus status) {
    task_pool().spawn([id, cancel, map, exit, status] { finish(*map, id, exit, local_exit_report(status, cancel)); });
  }).detach();
}

std::optional<std::int32_t> signed_status(std::uint32_t code) {
  if (code > 2147483647U) return std::nullopt;
  return static_cast<std::int32_t>(code);
}

void watch_ssh_output_process(const std::shared_ptr<RemoteCommand>& command, const std::string& id,
                              const CancellationToken& cancel, DevOutputSender sender,
                              const std::shared_ptr<DevProcessMap>& map, const DevExitSender& exit) {
  DevProcessExit report;
  bool end_of_data = false;
  bool have_status = false;
  for (;;) {
    std::optional<ChannelMessage> message;
    try {
      message = command->recv(kNoDeadline, &cancel);
    } catch (const SshCanceled&) {
      break;
    } catch (const std::exception&) {
      break;
    }
    if (!message) break;
    bool done = false;
    switch (message->kind) {
      case ChannelMessage::Kind::Data:
        done = !sender.forward(cancel, DevProcessStream::Stdout, message->bytes);
        break;
      case ChannelMessage::Kind::ExtendedData:
        done = !sender.forward(cancel, DevProcessStream::Stderr, message->bytes);
        break;
      case ChannelMessage::Kind::Eof:
        end_of_data = true;
        done = have_status;
        break;
      case ChannelMessage::Kind::ExitStatus:
        report.code = signed_status(message->code);
        have_status = report.code.has_value();
        done = have_status && end_of_data;
        break;
      case ChannelMessage::Kind::ExitSignal:
        report.error = ssh_exit_signal_message(message->bytes);
        break;
      case ChannelMessage::Kind::Close:
        done = true;
        break;
    }
    if (done) break;
  }
  // Closing the channel would leave the remote command running: a stopped
  // one goes with its whole process group.
  command->stop();
  report.cancelled = cancel.is_cancelled();
  try {
    remove_dev_process_entry(*map, id);
  } catch (const AppError&) {
    return;
  }
  // Every chunk is queued before the report; the stream ends right after it.
  exit.set(std::move(report));
  sender.release();
}

// The stdio transports of an SSH process as the handle's read and write
// halves. The process lives while any half does. A merged error stream is
// read apart and dropped so that it never holds the output up; a separate one
// is the handle's own reader.
struct SshStdioHold {
  SshStdioHold(StdioProcess started, bool collect_errors) : process(std::move(started)) {
    if (collect_errors) errors.emplace("ssh-dev-stderr", std::move(process.stderr_stream));
  }
  StdioProcess process;
  std::optional<rpc::StderrCollector> errors;
};

// A read waiting for bytes ends (reads the end) as soon as the process's stop
// token is cancelled; bytes already waiting are read first. `owner` keeps
// `stream` alive.
class TransportReader final : public ByteReader {
 public:
  TransportReader(std::shared_ptr<void> owner, rpc::Transport& stream, CancellationToken stop)
      : owner_(std::move(owner)), stream_(stream), stop_(std::move(stop)) {}
  std::size_t read(std::span<char> buffer) override {
    const rpc::ReadResult result = stream_.read(buffer.data(), buffer.size(), stop_);
    if (result.status == rpc::ReadResult::Status::Data) return result.size;
    if (result.status == rpc::ReadResult::Status::Failed) {
      throw std::system_error(result.error, std::generic_category(), "read");
    }
    return 0;
  }

 private:
  std::shared_ptr<void> owner_;
  rpc::Transport& stream_;
  CancellationToken stop_;
};

class TransportWriter final : public ByteWriter {
 public:
  TransportWriter(std::shared_ptr<void> owner, rpc::Transport& stream, ProcessTransport transport)
      : owner_(std::move(owner)), stream_(stream), transport_(transport) {}
  TransportWriter(const TransportWriter&) = delete;
  TransportWriter& operator=(const TransportWriter&) = delete;
  // A local child's input ends with its writer, as a pipe's does, although
  // its reader still holds the transport.
  ~TransportWriter() override {
    if (transport_ == ProcessTransport::Local) stream_.close();
  }
  void write_all(std::string_view bytes) override {
    if (stream_.write(bytes)) return;
    if (transport_ == ProcessTransport::Ssh) throw std::runtime_error("o canal SSH não aceita mais dados");
    // A pipe refuses a write once its input was ended here or its reader
    // has gone.
    if (closed_) throw std::system_error(EBADF, std::generic_category(), "entrada do processo fechada");
    throw std::system_error(EPIPE, std::generic_category(), "escrita no processo");
  }
  bool write_now(std::string_view bytes) override { return stream_.write_now(bytes); }
  void close() override {
    closed_ = true;
    stream_.close();
  }

 private:
  std::shared_ptr<void> owner_;
  rpc::Transport& stream_;
  ProcessTransport transport_;
  std::atomic<bool> closed_{false};
};

// A command checked against the folder its place runs it in.
struct Launch {
  Launch(PlaceHandle& place, const PlaceCommand& command) : command(command), cwd(place.working_folder(command)) {
    validate_dev_process_command(command, cwd);
  }
  PlaceCommand command;
  std::string cwd;
};

// A local child started by the place with only the allow-listed part of this
// process's environment, its group killed when `cancel` fires.
StdioProcess start_local(PlaceHandle& place, const Launch& launch, bool with_input, const CancellationToken& cancel) {
  PlaceCommand command = launch.command;
  command.env = filter_dev_process_env(current_environment());
  command.null_stdin = !with_input;
  try {
    return place.start_stdio(command, cancel);
  } catch (const PlaceStartError& failure) {
    switch (failure.step) {
      case PlaceStartError::Step::Spawn:
        throw validation_error(start_failure_message(launch.command.program, ::strerror(failure.error_number)));
      case PlaceStartError::Step::Stdin:
        throw validation_error("O processo não disponibilizou stdin.");
      case PlaceStartError::Step::Stdout:
        throw validation_error("O processo não disponibilizou stdout.");
      case PlaceStartError::Step::Stderr:
        throw validation_error("O processo não disponibilizou stderr.");
    }
    throw;
  }
}

DevProcessHandle start_local_stdio(PlaceHandle& place, const Launch& launch, DevProcessRegistry& registry,
                                   const std::string& workspace_key, const CancellationToken& cancel) {
  StdioProcess child = start_local(place, launch, true, cancel);
  // The handle's halves hold only the transports and the watcher the child:
  // dropping the handle ends the pipes, never the child.
  const std::shared_ptr<rpc::Transport> stdio = std::move(child.stdio);
  const std::shared_ptr<rpc::Transport> errors = std::move(child.stderr_stream);

  // Beyond the caps the child is dropped here, which kills it.
  std::string id = registry.register_dev_process(workspace_key, cancel);
  auto [exit_sender, exit_receiver] = OneShot<DevProcessExit>::make();
  start_local_watcher(std::move(child), id, cancel, registry.processes, exit_sender);

  DevProcessHandle handle;
  handle.exit.emplace(std::move(exit_receiver));
  handle.id = std::move(id);
  handle.stdin_writer = std::make_unique<TransportWriter>(stdio, *stdio, ProcessTransport::Local);
  handle.stdout_reader = std::make_unique<TransportReader>(stdio, *stdio, cancel);
  handle.cancel = cancel;
  handle.stderr_reader = std::make_unique<TransportReader>(errors, *errors, cancel);
  handle.transport = ProcessTransport::Local;
  return handle;
}

DevProcessHandle start_ssh_stdio(PlaceHandle& place, Launch launch, DevProcessRegistry& registry,
                                 const std::string& workspace_key, const CancellationToken& cancel,
                                 bool merge_stderr) {
  launch.command.merge_stderr = merge_stderr;
  // Stopping the process (its token) kills the remote process group.
  auto hold = std::make_shared<SshStdioHold>(place.start_stdio(launch.command, cancel), merge_stderr);
  std::string id = registry.register_dev_process(workspace_key, cancel);
  DevProcessHandle handle;
  handle.id = std::move(id);
  handle.stdin_writer = std::make_unique<TransportWriter>(hold, *hold->process.stdio, ProcessTransport::Ssh);
  handle.stdout_reader = std::make_unique<TransportReader>(hold, *hold->process.stdio, cancel);
  if (!merge_stderr) handle.stderr_reader = std::make_unique<TransportReader>(hold, *hold->process.stderr_stream, cancel);
  handle.cancel = cancel;
  handle.transport = ProcessTransport::Ssh;
  return handle;
}

DevProcessHandle start_stdio(PlaceHandle& place, const PlaceCommand& command, DevProcessRegistry& registry,
                             bool merge_stderr) {
  const Launch launch(place, command);
  const WorkspaceTrustLease& lease = place.lease();
  const CancellationToken cancel = lease.token.child();
  if (place.place().is_local()) return start_local_stdio(place, launch, registry, lease.workspace_id, cancel);
  return start_ssh_stdio(place, launch, registry, lease.workspace_id, cancel, merge_stderr);
}

}  // namespace

std::string ssh_exit_signal_message(std::string_view signal_name) {
  static constexpr std::string_view kKnown[] = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                                "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  std::string name;
  for (std::string_view known : kKnown) {
    if (signal_name == known) name = std::string(known);
  }
  if (name.empty()) {
    name = "Custom(\"";
    for (const char c : signal_name) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        name += '\\';
        name += c;
      } else if (c == '\n') {
        name += "\\n";
      } else if (c == '\r') {
        name += "\\r";
      } else if (c == '\t') {
        name += "\\t";
      } else if (byte < 0x20 || byte == 0x7f) {
        static constexpr char kHex[] = "0123456789abcdef";
        name += "\\u{";
        if (byte >= 0x10) name += kHex[byte >> 4];
        name += kHex[byte & 0xf];
        name += '}';
      } else {
        name += c;
      }
    }
    name += "\")";
  }
  return "O processo SSH encerrou por sinal " + name + ".";
}

DevProcessHandle start_stdio_dev_process(PlaceHandle& place, const PlaceCommand& command,
                                         DevProcessRegistry& registry) {
  return start_stdio(place, command, registry, true);
}

DevProcessHandle start_stdio_server_process(PlaceHandle& place, const PlaceCommand& command,
                                            DevProcessRegistry& registry) {
  return start_stdio(place, command, registry, false);
}

DevOutputProcess spawn_task_or_test_process(PlaceHandle& place, const PlaceCommand& command,
                                            DevProcessRegistry& registry) {
  Launch launch(place, command);
  const WorkspaceTrustLease& lease = place.lease();
  const std::string& workspace_key = lease.workspace_id;
  const CancellationToken cancel = lease.token.child();
  auto channel = std::make_shared<Channel<DevProcessOutput>>(kDevOutputCapacity);
  auto [exit_sender, exit_receiver] = OneShot<DevProcessExit>::make();

  if (place.place().is_local()) {
    StdioProcess child = start_local(place, launch, false, cancel);
    const std::shared_ptr<rpc::Transport> out = std::move(child.stdio);
    const std::shared_ptr<rpc::Transport> err = std::move(child.stderr_stream);
    // Beyond the caps the child is dropped here, which kills it.
    std::string id = registry.register_dev_process(workspace_key, cancel);
    const DevOutputSender sender(channel);
    task_pool().spawn([out, sender, cancel]() mutable {
      pump_process_output(out, DevProcessStream::Stdout, std::move(sender), cancel);
    });
    task_pool().spawn([err, sender, cancel]() mutable {
      pump_process_output(err, DevProcessStream::Stderr, std::move(sender), cancel);
    });
    start_local_watcher(std::move(child), id, cancel, registry.processes, exit_sender);
    return DevOutputProcess{std::move(id), DevOutputReceiver(channel), cancel, std::move(exit_receiver)};
  }

  // Beyond the caps the command is dropped here, which stops it.
  launch.command.merge_stderr = false;
  auto command_run = std::make_shared<RemoteCommand>(place.start_remote(launch.command));
  std::string id = registry.register_dev_process(workspace_key, cancel);
  auto map = registry.processes;
  task_pool().spawn([command_run, id, cancel, sender = DevOutputSender(channel), map, exit_sender]() mutable {
    watch_ssh_output_process(command_run, id, cancel, std::move(sender), map, exit_sender);
  });
  return DevOutputProcess{std::move(id), DevOutputReceiver(channel), cancel, std::move(exit_receiver)};
}

std::size_t read_some(ByteReader& source, std::span<char> buffer) {
  try {
    return source.read(buffer);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& error) {
    throw internal_error(error);
  }
}

}  // namespace qv

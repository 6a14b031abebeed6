#include "process_supervisor/supervisor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "place/handle.h"
#include "place/process.h"
#include "process_supervisor/fd_stream.h"
#include "rpc/stderr_collector.h"
#include "runtime/exit_watch.h"
#include "runtime/fd_io.h"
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

// Both ready: either may win.
bool cancel_wins(bool cancelled, bool ready) {
  if (!cancelled) return false;
  if (!ready) return true;
  return coin_flip();
}

void pump_process_output(const std::shared_ptr<UniqueFd>& pipe, DevProcessStream stream, DevOutputSender sender,
                         const CancellationToken& cancel) {
  std::vector<char> buffer(kDevOutputReadBytes, 0);
  for (;;) {
    pollfd fds[2] = {{pipe->get(), POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const bool ready = fds[0].revents != 0;
    if (cancel_wins(fds[1].revents != 0, ready)) return;
    if (!ready) continue;
    const ssize_t n = read_retrying(pipe->get(), buffer.data(), buffer.size());
    if (n <= 0) return;
    if (!sender.forward(cancel, stream, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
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

void start_local_watcher(Process child, const std::string& id, const CancellationToken& cancel,
                         const std::shared_ptr<DevProcessMap>& map, const DevExitSender& exit) {
  auto shared = std::make_shared<Process>(std::move(child));
  // Stopping kills the child's whole group; one already exited keeps its own
  // status, since a reaped child is never signalled.
  auto stop = std::make_shared<CancelRegistration>(cancel.on_cancel([shared] { shared->kill_group(SIGKILL); }));
  watch_exit(shared, [stop, id, cancel, map, exit](ExitStatus status) {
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
// token is cancelled; bytes already waiting are read first.
class TransportReader final : public ByteReader {
 public:
  TransportReader(std::shared_ptr<SshStdioHold> hold, rpc::Transport& stream, CancellationToken stop)
      : hold_(std::move(hold)), stream_(stream), stop_(std::move(stop)) {}
  std::size_t read(std::span<char> buffer) override {
    const rpc::ReadResult result = stream_.read(buffer.data(), buffer.size(), stop_);
    if (result.status == rpc::ReadResult::Status::Data) return result.size;
    if (result.status == rpc::ReadResult::Status::Failed) {
      throw std::system_error(result.error, std::generic_category(), "read");
    }
    return 0;
  }

 private:
  std::shared_ptr<SshStdioHold> hold_;
  rpc::Transport& stream_;
  CancellationToken stop_;
};

class TransportWriter final : public ByteWriter {
 public:
  explicit TransportWriter(std::shared_ptr<SshStdioHold> hold) : hold_(std::move(hold)) {}
  void write_all(std::string_view bytes) override {
    if (!hold_->process.stdio->write(bytes)) throw std::runtime_error("o canal SSH não aceita mais dados");
  }
  void close() override { hold_->process.stdio->close(); }

 private:
  std::shared_ptr<SshStdioHold> hold_;
};

// A command checked against the folder its place runs it in.
struct Launch {
  Launch(PlaceHandle& place, const PlaceCommand& command) : command(command), cwd(place.working_folder(command)) {
    validate_dev_process_command(command, cwd);
  }
  PlaceCommand command;
  std::string cwd;
};

Process start_local(const Launch& launch, StdinMode stdin_mode) {
  ProcessSpec process;
  process.program = launch.command.program;
  process.args = launch.command.args;
  process.env = filter_dev_process_env(current_environment());
  process.cwd = launch.cwd;
  process.stdin_mode = stdin_mode;
  SpawnResult<Process> started = Process::spawn(process);
  if (!started) {
    throw validation_error(start_failure_message(launch.command.program, ::strerror(started.error().error_number)));
  }
  return std::move(started).value();
}

DevProcessHandle start_local_stdio(const Launch& launch, DevProcessRegistry& registry,
                                   const std::string& workspace_key, const CancellationToken& cancel) {
  Process child = start_local(launch, StdinMode::Pipe);
  UniqueFd in = duplicate_fd(child.stdin_fd());
  if (!in) throw validation_error("O processo não disponibilizou stdin.");
  // Only the caller's copy stays open, so closing it is the child's end of input.
  child.close_stdin();
  UniqueFd out = duplicate_fd(child.stdout_fd());
  if (!out) throw validation_error("O processo não disponibilizou stdout.");
  UniqueFd err = duplicate_fd(child.stderr_fd());

  // Beyond the caps the child is dropped here, which kills it.
  std::string id = registry.register_dev_process(workspace_key, cancel);
  auto [exit_sender, exit_receiver] = OneShot<DevProcessExit>::make();
  start_local_watcher(std::move(child), id, cancel, registry.processes, exit_sender);

  DevProcessHandle handle;
  handle.exit.emplace(std::move(exit_receiver));
  handle.id = std::move(id);
  handle.stdin_writer = std::make_unique<FdWriter>(std::move(in));
  handle.stdout_reader = std::make_unique<FdReader>(std::move(out), cancel);
  handle.cancel = cancel;
  if (err) handle.stderr_reader = std::make_unique<FdReader>(std::move(err), cancel);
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
  handle.stdin_writer = std::make_unique<TransportWriter>(hold);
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
  if (place.place().is_local()) return start_local_stdio(launch, registry, lease.workspace_id, cancel);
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
    Process child = start_local(launch, StdinMode::Null);
    auto out = std::make_shared<UniqueFd>(duplicate_fd(child.stdout_fd()));
    if (!*out) throw validation_error("O processo não disponibilizou stdout.");
    auto err = std::make_shared<UniqueFd>(duplicate_fd(child.stderr_fd()));
    if (!*err) throw validation_error("O processo não disponibilizou stderr.");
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

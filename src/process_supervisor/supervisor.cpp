#include "process_supervisor/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "logging/log.h"
#include "process_supervisor/fd_stream.h"
#include "runtime/fd_io.h"
#include "runtime/task_pool.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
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

UniqueFd duplicate(int fd) {
  if (fd < 0) return UniqueFd();
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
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

void watch_local_process(const std::shared_ptr<Process>& child, const std::string& id, const CancellationToken& cancel,
                         const std::shared_ptr<DevProcessMap>& map, const DevExitSender& exit) {
  ExitStatus status;
  {
    // Stopping kills the child's whole group; one already exited keeps its
    // own status, since a reaped child is never signalled.
    auto stop = cancel.on_cancel([child] { child->kill_group(SIGKILL); });
    status = child->wait();
  }
  finish(*map, id, exit, local_exit_report(status, cancel));
}

void start_local_watcher(Process child, const std::string& id, const CancellationToken& cancel,
                         const std::shared_ptr<DevProcessMap>& map, const DevExitSender& exit) {
  auto shared = std::make_shared<Process>(std::move(child));
  task_pool().spawn([shared, id, cancel, map, exit] { watch_local_process(shared, id, cancel, map, exit); });
}

std::optional<std::int32_t> signed_status(std::uint32_t code) {
  if (code > 2147483647U) return std::nullopt;
  return static_cast<std::int32_t>(code);
}

void watch_ssh_output_process(const std::shared_ptr<SshChannel>& channel, const std::string& id,
                              const CancellationToken& cancel, DevOutputSender sender,
                              const std::shared_ptr<DevProcessMap>& map, const DevExitSender& exit) {
  DevProcessExit report;
  bool end_of_data = false;
  bool have_status = false;
  for (;;) {
    std::optional<ChannelMessage> message;
    try {
      message = channel->recv(kNoDeadline, &cancel);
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
  channel->close();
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

// The channel of an SSH stdio process as a read half and a write half that
// may be used from different threads.
class ChannelReader final : public ByteReader {
 public:
  ChannelReader(std::shared_ptr<SshChannel> channel, CancellationToken stop)
      : channel_(std::move(channel)), stop_(std::move(stop)) {}
  std::size_t read(std::span<char> buffer) override {
    while (pending_.empty()) {
      if (ended_) return 0;
      std::optional<ChannelMessage> message;
      try {
        message = channel_->recv(kNoDeadline, &stop_);
      } catch (const SshCanceled&) {
        // A stop ends the stream for the reader, like the process's end.
        ended_ = true;
        return 0;
      } catch (const std::exception&) {
        ended_ = true;
        throw;
      }
      if (!message || message->kind == ChannelMessage::Kind::Eof || message->kind == ChannelMessage::Kind::Close) {
        ended_ = true;
        return 0;
      }
      // Standard error of a server process is not the caller's business; a
      // merged one already arrives as data.
      if (message->kind == ChannelMessage::Kind::Data) pending_ = std::move(message->bytes);
    }
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.data(), n, buffer.data());
    pending_.erase(0, n);
    return n;
  }

 private:
  std::shared_ptr<SshChannel> channel_;
  CancellationToken stop_;
  std::string pending_;
  bool ended_ = false;
};

// The standard streams of a server process on an SSH host, kept apart: one
// reader at a time takes the channel's next message and files it under its
// stream, so the framed standard output never sees a byte of standard error.
// The command runs inside RemoteCommand's wrapper, so a stop (the token, or
// the last stream dropped) ends the whole remote process group.
class SshStdioStreams {
 public:
  SshStdioStreams(RemoteCommand command, CancellationToken stop) : command_(std::move(command)), stop_(std::move(stop)) {}
  SshStdioStreams(const SshStdioStreams&) = delete;
  SshStdioStreams& operator=(const SshStdioStreams&) = delete;
  ~SshStdioStreams() { command_.stop(); }

  std::size_t read(DevProcessStream stream, std::span<char> buffer) {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::string& mine = stream == DevProcessStream::Stdout ? out_ : err_;
      if (!mine.empty()) {
        const std::size_t n = std::min(buffer.size(), mine.size());
        std::copy_n(mine.data(), n, buffer.data());
        mine.erase(0, n);
        changed_.notify_all();
        return n;
      }
      if (ended_) return 0;
      // Standard output waiting unread holds the error reader back, so an
      // owner that stopped reading output does not grow it without bound.
      const bool held_back = stream == DevProcessStream::Stderr && out_.size() >= kHeldOutputLimit;
      if (pulling_ || held_back) {
        changed_.wait(lock);
        continue;
      }
      pulling_ = true;
      lock.unlock();
      std::optional<ChannelMessage> message;
      bool failed = false;
      try {
        message = command_.recv(kNoDeadline, &stop_);
      } catch (const std::exception&) {
        failed = true;
      }
      lock.lock();
      pulling_ = false;
      if (failed || !message) {
        ended_ = true;
      } else {
        switch (message->kind) {
          case ChannelMessage::Kind::Data:
            out_.append(message->bytes);
            break;
          case ChannelMessage::Kind::ExtendedData:
            // Nobody may be reading standard error: beyond the limit its
            // bytes are dropped rather than kept or waited for.
            if (err_.size() < kHeldErrorLimit) err_.append(message->bytes);
            break;
          case ChannelMessage::Kind::Eof:
          case ChannelMessage::Kind::Close:
            ended_ = true;
            break;
          case ChannelMessage::Kind::ExitStatus:
          case ChannelMessage::Kind::ExitSignal:
            break;
        }
      }
      changed_.notify_all();
      if (ended_ && stop_.is_cancelled()) {
        lock.unlock();
        command_.stop();
        lock.lock();
      }
    }
  }

  void write_all(std::string_view bytes) { command_.channel().write(bytes, kNoDeadline, &stop_); }
  void send_eof() { command_.channel().send_eof(); }

 private:
  static constexpr std::size_t kHeldOutputLimit = 1 << 20;
  static constexpr std::size_t kHeldErrorLimit = 1 << 20;

  RemoteCommand command_;
  const CancellationToken stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool ended_ = false;
  bool pulling_ = false;
};

class SshStreamReader final : public ByteReader {
 public:
  SshStreamReader(std::shared_ptr<SshStdioStreams> streams, DevProcessStream stream)
      : streams_(std::move(streams)), stream_(stream) {}
  std::size_t read(std::span<char> buffer) override { return streams_->read(stream_, buffer); }

 private:
  std::shared_ptr<SshStdioStreams> streams_;
  DevProcessStream stream_;
};

class SshStreamWriter final : public ByteWriter {
 public:
  explicit SshStreamWriter(std::shared_ptr<SshStdioStreams> streams) : streams_(std::move(streams)) {}
  void write_all(std::string_view bytes) override { streams_->write_all(bytes); }
  void close() override { streams_->send_eof(); }

 private:
  std::shared_ptr<SshStdioStreams> streams_;
};

class ChannelWriter final : public ByteWriter {
 public:
  explicit ChannelWriter(std::shared_ptr<SshChannel> channel) : channel_(std::move(channel)) {}
  void write_all(std::string_view bytes) override { channel_->write(bytes); }
  void close() override { channel_->send_eof(); }

 private:
  std::shared_ptr<SshChannel> channel_;
};

ProcessSpec local_process_spec(const DevProcessSpec& spec, StdinMode stdin_mode) {
  ProcessSpec process;
  process.program = spec.executable;
  process.args = spec.args;
  process.env = filter_dev_process_env(current_environment());
  process.cwd = spec.cwd;
  process.stdin_mode = stdin_mode;
  return process;
}

Process start_local(const DevProcessSpec& spec, StdinMode stdin_mode) {
  SpawnResult<Process> started = Process::spawn(local_process_spec(spec, stdin_mode));
  if (!started) {
    throw validation_error(start_failure_message(spec.executable, ::strerror(started.error().error_number)));
  }
  return std::move(started).value();
}

DevProcessHandle start_stdio(const DevProcessSpec& spec, DevProcessRegistry& registry,
                             const WorkspaceTrustLease& lease, bool merge_stderr) {
  validate_dev_process_spec(spec);
  const CancellationToken cancel = lease.token.child();
  if (!spec.ssh_session_id) return spawn_dev_process(spec, registry, lease.workspace_id, cancel);
  return spawn_ssh_stdio_process(spec, registry, lease.workspace_id, *spec.ssh_session_id, cancel, merge_stderr);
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

DevProcessHandle start_stdio_dev_process(const DevProcessSpec& spec, DevProcessRegistry& registry,
                                         const WorkspaceTrustLease& lease) {
  return start_stdio(spec, registry, lease, true);
}

DevProcessHandle start_stdio_server_process(const DevProcessSpec& spec, DevProcessRegistry& registry,
                                            const WorkspaceTrustLease& lease) {
  return start_stdio(spec, registry, lease, false);
}

DevProcessHandle spawn_dev_process(const DevProcessSpec& spec, DevProcessRegistry& registry,
                                   const std::string& workspace_key, const CancellationToken& cancel) {
  Process child = start_local(spec, StdinMode::Pipe);
  UniqueFd in = duplicate(child.stdin_fd());
  if (!in) throw validation_error("O processo não disponibilizou stdin.");
  // Only the caller's copy stays open, so closing it is the child's end of input.
  child.close_stdin();
  UniqueFd out = duplicate(child.stdout_fd());
  if (!out) throw validation_error("O processo não disponibilizou stdout.");
  UniqueFd err = duplicate(child.stderr_fd());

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

DevProcessHandle spawn_ssh_stdio_process(const DevProcessSpec& spec, DevProcessRegistry& registry,
                                         const std::string& workspace_key, const std::string& session_id,
                                         const CancellationToken& cancel, bool merge_stderr) {
  if (!merge_stderr) {
    auto streams = std::make_shared<SshStdioStreams>(
        RemoteCommand::start(*registry.ssh_sessions, session_id, build_ssh_exec_command(spec, false)), cancel);
    // Beyond the caps the streams are dropped here, which stops the command.
    DevProcessHandle handle;
    handle.id = registry.register_dev_process(workspace_key, cancel);
    handle.stdin_writer = std::make_unique<SshStreamWriter>(streams);
    handle.stdout_reader = std::make_unique<SshStreamReader>(streams, DevProcessStream::Stdout);
    handle.stderr_reader = std::make_unique<SshStreamReader>(streams, DevProcessStream::Stderr);
    handle.cancel = cancel;
    handle.transport = ProcessTransport::Ssh;
    return handle;
  }
  auto channel = std::make_shared<SshChannel>(
      open_session_channel(*registry.ssh_sessions, session_id, build_ssh_exec_command(spec, merge_stderr)));
  std::string id = registry.register_dev_process(workspace_key, cancel);
  DevProcessHandle handle;
  handle.id = std::move(id);
  handle.stdin_writer = std::make_unique<ChannelWriter>(channel);
  handle.stdout_reader = std::make_unique<ChannelReader>(channel, cancel);
  handle.cancel = cancel;
  handle.transport = ProcessTransport::Ssh;
  return handle;
}

DevOutputProcess spawn_task_or_test_process(const DevProcessSpec& spec, DevProcessRegistry& registry,
                                            const WorkspaceTrustLease& lease) {
  return spawn_output_process(spec, registry, lease.workspace_id, lease.token);
}

DevOutputProcess spawn_output_process(const DevProcessSpec& spec, DevProcessRegistry& registry,
                                      const std::string& workspace_key, const CancellationToken& parent) {
  validate_dev_process_spec(spec);
  const CancellationToken cancel = parent.child();
  auto channel = std::make_shared<Channel<DevProcessOutput>>(kDevOutputCapacity);
  auto [exit_sender, exit_receiver] = OneShot<DevProcessExit>::make();

  if (!spec.ssh_session_id) {
    Process child = start_local(spec, StdinMode::Null);
    auto out = std::make_shared<UniqueFd>(duplicate(child.stdout_fd()));
    if (!*out) throw validation_error("O processo não disponibilizou stdout.");
    auto err = std::make_shared<UniqueFd>(duplicate(child.stderr_fd()));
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

  auto ssh_channel = std::make_shared<SshChannel>(
      open_session_channel(*registry.ssh_sessions, *spec.ssh_session_id, build_ssh_exec_command(spec, false)));
  std::string id;
  try {
    id = registry.register_dev_process(workspace_key, cancel);
  } catch (...) {
    ssh_channel->close();
    throw;
  }
  auto map = registry.processes;
  task_pool().spawn([ssh_channel, id, cancel, sender = DevOutputSender(channel), map, exit_sender]() mutable {
    watch_ssh_output_process(ssh_channel, id, cancel, std::move(sender), map, exit_sender);
  });
  return DevOutputProcess{std::move(id), DevOutputReceiver(channel), cancel, std::move(exit_receiver)};
}

}  // namespace qv

#include "place/process.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "place/ssh_stdio.h"
#include "runtime/exit_watch.h"
#include "runtime/fd_io.h"
#include "runtime/process.h"
#include "ssh_exec/ssh_exec.h"
#include "text/shell_quote.h"
#include "text/utf8.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

// Tries of entering a folder within one script: a folder swapped for a link
// at that instant is entered again a moment later.
constexpr int kEnterTries = 32;

}  // namespace

StdioProcess::StdioProcess(std::unique_ptr<rpc::Transport> stdio, std::unique_ptr<rpc::Transport> stderr_stream,
                           std::unique_ptr<Control> control)
    : stdio(std::move(stdio)), stderr_stream(std::move(stderr_stream)), control_(std::move(control)) {}

StdioProcess::~StdioProcess() { stop(); }

void StdioProcess::stop() noexcept {
  if (control_) control_->stop();
}

ExitWatch StdioProcess::Control::watch_exit(std::function<void(ExitStatus)> on_exit) {
  (void)on_exit;
  throw internal_error("o fim deste processo não pode ser acompanhado");
}

ExitWatch StdioProcess::watch_exit(std::function<void(ExitStatus)> on_exit) {
  if (!control_) throw internal_error("o fim deste processo não pode ser acompanhado");
  return control_->watch_exit(std::move(on_exit));
}

std::string place_shell_line(std::string_view folder, std::string_view rest, PlaceCdFailure on_failure) {
  std::string line = "cd -- ";
  line += text::shell_quote(folder);
  switch (on_failure) {
    case PlaceCdFailure::SkipRest:
      line += " && ";
      break;
    case PlaceCdFailure::SkipRestQuietly:
      line += " 2>/dev/null && ";
      break;
    case PlaceCdFailure::Exit126:
      line += " || exit 126; ";
      break;
  }
  line += rest;
  return line;
}

std::string place_enter_script(std::string_view folder) {
  const std::string quoted = text::shell_quote(folder);
  return fmt::format(
      "qv_try=0\n"
      "while :; do\n"
      "  if cd -P -- {folder}; then\n"
      "    [ \"$PWD\" = {folder} ] && break\n"
      "    qv_end={not_itself}\n"
      "  else\n"
      "    qv_end={cannot_enter}\n"
      "  fi\n"
      "  qv_try=$((qv_try + 1))\n"
      "  [ \"$qv_try\" -lt {tries} ] || exit \"$qv_end\"\n"
      "done\n"
      "unset qv_try qv_end\n",
      fmt::arg("folder", quoted), fmt::arg("not_itself", kPlaceNotItself),
      fmt::arg("cannot_enter", kPlaceCannotEnter), fmt::arg("tries", kEnterTries));
}

std::string place_checked_shell_line(std::string_view folder, std::string_view rest) {
  // One compound command, which the shell reads whole before it runs any of
  // it: a line that cannot be read runs nothing, and a command reading its
  // standard input finds no line of the script there.
  std::string line = "{\n" + place_enter_script(folder);
  line += "echo QV-ENTERED\n";
  line += rest;
  line += "\n}";
  return line;
}

std::string place_remote_command_line(const PlaceCommand& command, const std::string& cwd) {
  std::string rest = "exec " + text::shell_quote(command.program);
  for (const std::string& arg : command.args) {
    rest += ' ';
    rest += text::shell_quote(arg);
  }
  if (command.merge_stderr) rest += " 2>&1";
  return place_shell_line(cwd, rest);
}

StdioProcess start_ssh_stdio_process(SshSessionRegistry& sessions, const std::string& session_id,
                                     const std::string& command_line, const CancellationToken& stop) {
  const CancellationToken own = stop.child();
  return ssh_stdio_process(RemoteCommand::start(sessions, session_id, command_line), own);
}

}  // namespace qv

namespace qv {
namespace {

std::string signal_name(int number) {
  if (const char* name = ::sigabbrev_np(number)) return name;
  return std::to_string(number);
}

ProcessSpec local_spec(const PlaceCommand& command, const std::string& cwd, StdinMode stdin_mode) {
  ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  spec.env = command.env;
  spec.cwd = cwd;
  spec.stdin_mode = stdin_mode;
  return spec;
}

// How much of what a stopped child wrote before it went its reader still
// gets.
constexpr std::size_t kReadAfterStopBytes = 64 * 1024;

PlaceStartError start_failure(const PlaceCommand& command, const SpawnError& error) {
  return PlaceStartError(
      validation_error("Não foi possível iniciar \"" + command.program + "\": " + ::strerror(error.error_number)),
      PlaceStartError::Step::Spawn, error.error_number);
}

// The transport's own copy of one of the child's pipes.
UniqueFd take_pipe(int fd, PlaceStartError::Step step) {
  UniqueFd copy = duplicate_fd(fd);
  if (!copy) {
    const int error_number = fd < 0 ? EBADF : errno;
    throw PlaceStartError(internal_error("descritor do processo indisponível"), step, error_number);
  }
  return copy;
}

class LocalStdioControl final : public StdioProcess::Control {
 public:
  LocalStdioControl(std::shared_ptr<Process> child, const CancellationToken& stop)
      : child_(std::move(child)),
        // Revocation may come from any thread: killing the group is safe there,
        // reaping is left to stop().
        revoked_(stop.on_cancel([child = child_] { child->kill_group(SIGKILL); })) {}

  void stop() noexcept override {
    try {
      child_->terminate_group(std::chrono::steady_clock::now());
    } catch (...) {
    }
  }

  ExitWatch watch_exit(std::function<void(ExitStatus)> on_exit) override {
    return ::qv::watch_exit(child_, std::move(on_exit));
  }

 private:
  std::shared_ptr<Process> child_;
  CancelRegistration revoked_;
};

void keep_bounded(std::string& kept, std::string_view bytes, bool& truncated,
                  std::size_t cap = kPlaceCommandOutputLimit) {
  const std::size_t room = cap - std::min(cap, kept.size());
  if (bytes.size() > room) truncated = true;
  kept.append(bytes.substr(0, room));
}

}  // namespace

StdioProcess local_stdio_process(const PlaceCommand& command, const std::string& cwd, const CancellationToken& stop) {
  SpawnResult<Process> started =
      Process::spawn(local_spec(command, cwd, command.null_stdin ? StdinMode::Null : StdinMode::Pipe));
  if (!started) throw start_failure(command, started.error());
  // From here on, a failure drops the child, which kills its group.
  auto child = std::make_shared<Process>(std::move(started).value());
  UniqueFd in;
  if (!command.null_stdin) {
    in = take_pipe(child->stdin_fd(), PlaceStartError::Step::Stdin);
    // Only the transport's copy stays open, so closing it ends the child's
    // input.
    child->close_stdin();
  }
  UniqueFd out = take_pipe(child->stdout_fd(), PlaceStartError::Step::Stdout);
  UniqueFd err = take_pipe(child->stderr_fd(), PlaceStartError::Step::Stderr);
  auto control = std::make_unique<LocalStdioControl>(child, stop);
  return StdioProcess(std::make_unique<rpc::FdTransport>(std::move(out), std::move(in), kReadAfterStopBytes),
                      std::make_unique<rpc::FdTransport>(std::move(err), UniqueFd(), kReadAfterStopBytes),
                      std::move(control));
}

PlaceCommandOutput run_local_command(const PlaceCommand& command, const std::string& cwd,
                                     std::optional<std::chrono::milliseconds> timeout,
                                     const CancellationToken& cancel) {
  SpawnResult<ProcessOutput> ran = run_and_capture(local_spec(command, cwd, StdinMode::Null), timeout, cancel);
  if (!ran) throw start_failure(command, ran.error());
  ProcessOutput& output = ran.value();
  PlaceCommandOutput result;
  result.exit_code = output.exit_code;
  if (output.signal) result.signal = signal_name(*output.signal);
  keep_bounded(result.stdout_bytes, output.stdout_bytes, result.truncated);
  keep_bounded(result.stderr_bytes, output.stderr_bytes, result.truncated);
  result.timed_out = output.timed_out;
  result.cancelled = output.cancelled;
  return result;
}

namespace {

// Runs a started command to its end; see run_remote_line. Leaving early
// (time-out, cancel, a failure) stops the command's whole remote group as
// `remote` goes out of scope.
void run_to_end(RemoteCommand& remote, const PlaceRunOptions& options, Deadline deadline,
                const CancellationToken& cancel, PlaceCommandOutput& result) {
  {
    // A write queues the whole input at once (it waits only behind earlier
    // writes), so the output can be read while the input goes out.
    if (!options.input.empty()) remote.channel().write(options.input, deadline, &cancel);
    if (!options.keep_input_open) remote.channel().send_eof();
    bool eof = false;
    bool exited = false;
    while (!(eof && exited)) {
      std::optional<ChannelMessage> message = remote.recv(deadline, &cancel);
      if (!message) break;
      switch (message->kind) {
        case ChannelMessage::Kind::Data:
          if (options.on_stdout) {
            options.on_stdout(message->bytes);
          } else {
            keep_bounded(result.stdout_bytes, message->bytes, result.truncated, options.output_cap);
          }
          break;
        case ChannelMessage::Kind::ExtendedData:
          keep_bounded(result.stderr_bytes, message->bytes, result.truncated, options.output_cap);
          break;
        case ChannelMessage::Kind::Eof:
          eof = true;
          break;
        case ChannelMessage::Kind::ExitStatus:
          result.exit_code = static_cast<int>(message->code);
          exited = true;
          break;
        case ChannelMessage::Kind::ExitSignal:
          result.signal = message->bytes;
          exited = true;
          break;
        case ChannelMessage::Kind::Close:
          eof = exited = true;
          break;
      }
      // Messages already received are handed out without a look at the
      // token: a stop asked meanwhile (a receiver that has seen enough)
      // takes effect here.
      if (!(eof && exited) && cancel.is_cancelled()) throw SshCanceled();
    }
    remote.stop();
  }
}

}  // namespace

namespace {

// A run's output, with a time-out or a cancel told in it and an SSH failure
// of the channel as its AppError.
template <class Run>
PlaceCommandOutput collected(Run&& run) {
  PlaceCommandOutput result;
  try {
    run(result);
  } catch (const SshTimeout&) {
    result.timed_out = true;
  } catch (const SshCanceled&) {
    result.cancelled = true;
  } catch (const SshError& failure) {
    throw app_error_from_ssh(failure.failure());
  }
  return result;
}

}  // namespace

PlaceCommandOutput run_remote_line(SshSessionRegistry& sessions, const std::string& session_id,
                                   std::string_view command_line, const PlaceRunOptions& options,
                                   const CancellationToken& cancel) {
  const Deadline deadline = options.timeout ? deadline_after(*options.timeout) : kNoDeadline;
  return collected([&](PlaceCommandOutput& result) {
    RemoteCommand remote =
        RemoteCommand::start(sessions, session_id, command_line, deadline, &cancel, options.wait_for_reply);
    run_to_end(remote, options, deadline, cancel, result);
  });
}

PlaceCommandOutput run_started_remote_line(RemoteCommand remote, const PlaceRunOptions& options,
                                           const CancellationToken& cancel) {
  const Deadline deadline = options.timeout ? deadline_after(*options.timeout) : kNoDeadline;
  return collected([&](PlaceCommandOutput& result) { run_to_end(remote, options, deadline, cancel, result); });
}

SshExecOutput text_output_of(const PlaceCommandOutput& ran) {
  SshExecOutput output;
  if (ran.exit_code) output.exit_code = static_cast<std::uint32_t>(*ran.exit_code);
  output.truncated = ran.truncated;
  output.stdout_text = text::utf8_lossy(ran.stdout_bytes);
  output.stderr_text = text::utf8_lossy(ran.stderr_bytes);
  return output;
}

PlaceCommandOutput run_remote_command(SshSessionRegistry& sessions, const std::string& session_id,
                                      const PlaceCommand& command, const std::string& cwd,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      const CancellationToken& cancel) {
  return run_remote_line(sessions, session_id, place_remote_command_line(command, cwd), PlaceRunOptions{timeout},
                         cancel);
}

}  // namespace qv

// Programs run on a place: to completion with their output collected, or as
// a stdio server (language servers, debug adapters, the agent) whose
// standard streams become rpc transports. Locally the child runs in a
// process group of its own; over SSH the command runs through RemoteCommand,
// whose remote process group is killed when it is stopped. Either way the
// whole group goes when the caller stops or drops what it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"
#include "rpc/transport.h"
#include "runtime/cancellation.h"

namespace qv {

class ExitWatch;
class RemoteCommand;
class SshSessionRegistry;
struct ExitStatus;
struct SshExecOutput;

struct PlaceCommand {
  // A path, or a name looked up on the PATH (on the server, the login
  // shell's).
  std::string program;
  std::vector<std::string> args;
  // The working folder: empty for the place's folder, a relative path inside
  // it, or an absolute path.
  std::string cwd;
  // Local children only: their whole environment (otherwise this process's).
  std::optional<std::map<std::string, std::string>> env;
  // Over SSH only: standard error joins standard output (the remote shell's
  // "2>&1"), for a caller that reads one stream.
  bool merge_stderr = false;
  // Local stdio children only: standard input is the null device instead of
  // a pipe, for a program whose input nobody writes; `stdio` then only reads.
  bool null_stdin = false;
};

// A local program that did not start, or whose pipe could not be handed
// over: the place's own wording, with the step that failed and the system's
// error number for callers that word it their own way.
class PlaceStartError : public AppError {
 public:
  enum class Step : std::uint8_t { Spawn, Stdin, Stdout, Stderr };
  PlaceStartError(AppError error, Step step, int error_number)
      : AppError(std::move(error)), step(step), error_number(error_number) {}
  Step step;
  int error_number;
};

struct PlaceCommandOutput {
  std::optional<int> exit_code;
  // The signal that ended the command, by name without "SIG" ("TERM").
  std::optional<std::string> signal;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;
  bool cancelled = false;
  // Output beyond the collection limit was dropped.
  bool truncated = false;
};

// Each stream of a command run to completion keeps at most this much.
inline constexpr std::size_t kPlaceCommandOutputLimit = 16 * 1024 * 1024;

// A started stdio process. `stdio` reads its standard output and writes its
// standard input; `stderr_stream` reads its standard error (for an
// rpc::StderrCollector), never mixed into `stdio`. Both may be taken and
// outlive this object only as long as it lives: stop() or dropping it kills
// the process group, and the transports then read their end. Closing `stdio`
// ends the process's input, as for any transport; over SSH, dropping `stdio`
// also stops the remote group. A read whose stop token is cancelled still
// returns what the process wrote before (locally up to 64 KiB of it), then
// the stop.
class StdioProcess {
 public:
  class Control {
   public:
    virtual ~Control() = default;
    virtual void stop() noexcept = 0;
    // See StdioProcess::watch_exit; a process that cannot be watched throws
    // an internal error.
    virtual ExitWatch watch_exit(std::function<void(ExitStatus)> on_exit);
  };

  StdioProcess(std::unique_ptr<rpc::Transport> stdio, std::unique_ptr<rpc::Transport> stderr_stream,
               std::unique_ptr<Control> control);
  StdioProcess(StdioProcess&&) noexcept = default;
  StdioProcess& operator=(StdioProcess&&) noexcept = default;
  ~StdioProcess();

  std::unique_ptr<rpc::Transport> stdio;
  std::unique_ptr<rpc::Transport> stderr_stream;

  // Kills the process group (over SSH the remote one) and waits for it.
  // Idempotent.
  void stop() noexcept;

  // A local child only: calls `on_exit` with how the child ended, once it has
  // exited and been reaped, on the exit watcher's thread (runtime/exit_watch.h
  // has what that asks of it). Dropping the watch stops it. A process on a
  // server throws an internal error: its end is read from its channel.
  ExitWatch watch_exit(std::function<void(ExitStatus)> on_exit);

  // Keeps `resource` for as long as the process lives (what ties its stop to
  // a token other than the one it was started with).
  void keep(std::shared_ptr<void> resource) { kept_ = std::move(resource); }

 private:
  std::unique_ptr<Control> control_;
  std::shared_ptr<void> kept_;
};

// What a shell line does when its folder cannot be entered.
enum class PlaceCdFailure : std::uint8_t {
  // "cd -- 'folder' && rest": the rest is skipped, the line ends with cd's
  // status and its message on standard error.
  SkipRest,
  // "cd -- 'folder' 2>/dev/null && rest": the same without cd's message.
  SkipRestQuietly,
  // "cd -- 'folder' || exit 126; rest": the line ends with 126, which tells a
  // folder that cannot be entered from any status of the rest's own.
  Exit126,
};

// `rest` (already built and quoted) run by a POSIX shell in `folder`, which is
// quoted here: whatever characters the folder holds, it is only ever the
// argument of cd. With the two SkipRest forms, "&&" holds only the first
// command of `rest`: a list that must be skipped whole goes in braces.
std::string place_shell_line(std::string_view folder, std::string_view rest,
                             PlaceCdFailure on_failure = PlaceCdFailure::SkipRest);

// The ends of place_enter_script besides standing in the folder.
inline constexpr int kPlaceCannotEnter = 3;  // missing, not a folder, forbidden
inline constexpr int kPlaceNotItself = 4;    // entered, but another folder than `folder`

// A POSIX shell script (whole lines) that makes the shell stand in `folder`,
// a canonical path, itself: `cd -P` into it, then the physical path the shell
// records in PWD must be `folder`, compared byte for byte (no command
// substitution that would drop a trailing line feed of the name). A link in
// the folder's place is followed by cd and found out there, as is a folder
// moved away or another one moved in under another name; one swapped at that
// very moment is entered again a moment later, up to 32 times in all. After
// the last try the script ends the shell with kPlaceCannotEnter or
// kPlaceNotItself, before anything after it runs. It leaves no variable of
// its own behind and changes nothing else of the shell.
std::string place_enter_script(std::string_view folder);

// The mark a place_checked_shell_line writes first to standard output, once
// it stands in its folder and before `rest` starts.
inline constexpr std::string_view kPlaceEnteredMark = "QV-ENTERED\n";

// `rest` (whole lines, already built and quoted) run by a POSIX shell only
// once it stands in `folder` itself (place_enter_script): every command of
// it, whatever its lists and lines, or none. The shell reads the whole line
// before it runs any of it, so a line it cannot read (an open quote, a
// missing `fi`) runs nothing. A line whose standard output does not begin
// with kPlaceEnteredMark never started `rest`, and its status then says
// why (2 for a line the shell could not read).
std::string place_checked_shell_line(std::string_view folder, std::string_view rest);

// The command line run over SSH: "cd -- 'cwd' && exec 'program' 'arg'...",
// every word quoted for a POSIX shell, and " 2>&1" when stderr is merged.
std::string place_remote_command_line(const PlaceCommand& command, const std::string& cwd);

// How a shell line runs over SSH beyond the line itself.
struct PlaceRunOptions {
  // The whole run's limit, the channel's opening included; none for no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Sent to the command's standard input before its end of file (the end of
  // file is sent unless `keep_input_open`).
  std::string_view input;
  // The bytes kept of each stream.
  std::size_t output_cap = kPlaceCommandOutputLimit;
  // Takes standard output as it arrives, which is then not kept; may be
  // empty. Cancelling the run's token from inside it stops the run before
  // the next message is awaited.
  std::function<void(std::string_view)> on_stdout;
  // Waits for the server's reply to the exec request, so that a refused
  // request fails as the SSH error instead of a run that just ends.
  bool wait_for_reply = false;
  // Leaves standard input open after `input` (no end of file is sent): a
  // command that reads it waits for more until the run is given up.
  bool keep_input_open = false;
};

// Runs `command_line` (already built and quoted, its folder in it) to its end
// on the connected session `session_id`: every command an SSH place runs to
// completion goes through here. At the time-out, or when `cancel` fires, the
// remote process group is stopped and what was read so far comes back marked
// timed_out or cancelled. Throws AppError: not found for a session that is
// not connected, the SSH failure of a channel that cannot be opened or
// written.
PlaceCommandOutput run_remote_line(SshSessionRegistry& sessions, const std::string& session_id,
                                   std::string_view command_line, const PlaceRunOptions& options,
                                   const CancellationToken& cancel = CancellationToken());

// The same for a command already started (with RemoteCommand::start) that
// has not been given its input yet: a shell started ahead of the script it
// is to run.
PlaceCommandOutput run_started_remote_line(RemoteCommand remote, const PlaceRunOptions& options,
                                           const CancellationToken& cancel = CancellationToken());

// What a run kept, as text: its exit code, whether output was dropped, and
// each stream with invalid UTF-8 replaced.
SshExecOutput text_output_of(const PlaceCommandOutput& ran);

// Starts `command_line` (already built and quoted) on the connected session
// `session_id` as a stdio process; cancelling `stop` stops it. Throws
// AppError.
StdioProcess start_ssh_stdio_process(SshSessionRegistry& sessions, const std::string& session_id,
                                     const std::string& command_line,
                                     const CancellationToken& stop = CancellationToken());

}  // namespace qv

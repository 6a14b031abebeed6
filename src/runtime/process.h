// Child processes: posix_spawn in a new session (so the child leads its own
// process group and the whole group can be signalled), pipes that never leak
// into other children, and a kill of the whole group when the owner stops,
// times out or drops it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error_mapping.h"
#include "runtime/cancellation.h"
#include "runtime/named_thread.h"
#include "runtime/waits.h"

namespace qv {

enum class StdinMode { Null, Pipe };

// How long a stopped group's last members are waited for once SIGKILL has
// been sent to it.
inline constexpr NamedWait kGroupExitWait{"process.group_exit", std::chrono::seconds(1)};

struct ProcessSpec {
  // A path, or a name looked up on this process's PATH.
  std::string program;
  // The arguments after argv[0] (which is `program`).
  std::vector<std::string> args;
  // When set, the child's whole environment; otherwise this process's.
  std::optional<std::map<std::string, std::string>> env;
  // Added to the environment above, replacing entries of the same name.
  std::map<std::string, std::string> extra_env;
  std::optional<std::filesystem::path> cwd;
  StdinMode stdin_mode = StdinMode::Null;
  // Send stderr into the stdout pipe.
  bool merge_stderr = false;
  // Further descriptors the child gets: each parent fd (left open, still
  // owned by the caller) becomes the child fd number beside it (3 or above).
  // Every other descriptor from 3 up is closed in the child.
  std::vector<std::pair<int, int>> inherit_fds;
};

// How a child ended: exit_code after a normal exit, signal when a signal
// killed it. Both empty when someone else reaped it and the status is lost.
struct ExitStatus {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

struct ProcessOutput {
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;
  bool cancelled = false;
};

// A program that could not be started: the errno and its mapped form.
struct SpawnError {
  int error_number = 0;
  IoError io;
};

// Either what was asked for or the SpawnError that prevented it.
template <class T>
class [[nodiscard]] SpawnResult {
 public:
  SpawnResult(T value) : value_(std::move(value)) {}
  SpawnResult(SpawnError error) : value_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(value_); }
  explicit operator bool() const { return ok(); }

  // Throw std::bad_variant_access when the other alternative is held.
  T& value() & { return std::get<T>(value_); }
  T&& value() && { return std::get<T>(std::move(value_)); }
  const T& value() const& { return std::get<T>(value_); }
  const SpawnError& error() const { return std::get<SpawnError>(value_); }

  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, SpawnError> value_;
};

// A running (or finished, not yet dropped) child. kill_group, wait, try_wait
// and the stdin calls may be used from different threads at once; reading the
// output fds is for one reader each.
class Process {
 public:
  static SpawnResult<Process> spawn(const ProcessSpec& spec);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child not yet reaped has its whole group killed, then is reaped.
  ~Process();

  pid_t pid() const;

  // The parent's pipe ends, owned by this object; -1 when absent (stdin not a
  // pipe or closed, stderr merged). For callers that read the output
  // themselves (terminals, language servers).
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;
  // Readable once the child has exited (a pidfd), for callers that wait for
  // the exit in their own poll set; -1 on kernels without pidfd_open.
  int exit_fd() const;

  // Writes all of `bytes`, blocking while the pipe is full. False when stdin
  // is closed or the child closed its end (no SIGPIPE reaches this process).
  bool write_stdin(std::string_view bytes);
  // Sends end-of-file to the child.
  void close_stdin();

  // Signals every process of the child's group. False once the child has been
  // reaped: its id may belong to someone else by then.
  bool kill_group(int signal);

  ExitStatus wait();
  std::optional<ExitStatus> try_wait();
  // Waits for the exit until `deadline` (on the pidfd where there is one);
  // none when the child still runs then.
  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);

  // Stops the child's whole group the polite way: SIGTERM, so that programs
  // that clean up on it (git removes its lock files) can, then, once the
  // child has exited or `grace_deadline` has passed, SIGKILL for whatever is
  // left of the group. Reaps the child and returns once no member of the
  // group is left (waiting at most kGroupExitWait for members the child left
  // behind). A child already reaped is only reported.
  ExitStatus terminate_group(std::chrono::steady_clock::time_point grace_deadline);

  // Reads stdout and stderr (both at once, so neither pipe can fill up and
  // stall the child) until the child exits. After `timeout`, or when `cancel`
  // fires, the whole group is killed and what was read so far is returned.
  // Output that other members of the group keep writing after the child has
  // exited is not waited for.
  ProcessOutput capture(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                        std::optional<CancellationToken> cancel = std::nullopt);

 private:
  struct State;
  friend SpawnResult<pid_t> spawn_detached(const ProcessSpec& spec);
  // With `own_output` false the child writes to this process's stdout and
  // stderr instead of pipes.
  static SpawnResult<Process> start(const ProcessSpec& spec, bool own_output);
  explicit Process(std::unique_ptr<State> state);
  void release();

  std::unique_ptr<State> state_;
};

// Starts a program that is meant to outlive whoever started it: the desktop's
// opener hands a file or an address to a program the user keeps open, and
// ending the opener's group would close that program too. It runs in a
// session of its own with stdin at end-of-file and writes to this process's
// stdout and stderr (where nobody would drain a pipe); it is never signalled,
// and it is reaped whenever it exits, so it leaves no zombie behind. The
// stdin mode, merge_stderr and the output pipes of `spec` do not apply.
SpawnResult<pid_t> spawn_detached(const ProcessSpec& spec);

// waitpid(2), called again while a signal interrupts it.
pid_t wait_pid(pid_t pid, int& raw_status, int options = 0);

// Spawns `spec` with stdin at end-of-file and captures its output (see
// Process::capture). A token already cancelled starts nothing.
SpawnResult<ProcessOutput> run_and_capture(const ProcessSpec& spec,
                                           std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                           std::optional<CancellationToken> cancel = std::nullopt);

// Writes a child's input on a thread of its own, then ends the input, while
// the caller drains the child's output: neither side can stall the other on
// a full pipe. A write to a reader that went away fails at once, which ends
// the thread. The input must outlive the feeder, whose end joins the thread.
class InputFeeder {
 public:
  // `write` puts the bytes in (false, or an exception, when they did not all
  // go in); `close` ends the input, after a failed write as well. Empty input
  // is not written at all.
  InputFeeder(std::string name, std::string_view input, std::function<bool(std::string_view)> write,
              std::function<void()> close);
  // Feeds the child's standard input.
  InputFeeder(std::string name, Process& process, std::string_view input);
  InputFeeder(const InputFeeder&) = delete;
  InputFeeder& operator=(const InputFeeder&) = delete;

  // Waits for the thread: whether all of the input went in.
  bool join();
  // What the write or the close threw (the write's first), once joined.
  std::exception_ptr failure() const { return failure_; }

 private:
  bool written_ = false;
  std::exception_ptr failure_;
  // Last: it ends before what it writes to.
  NamedThread thread_;
};

}  // namespace qv

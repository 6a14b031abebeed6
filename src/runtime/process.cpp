#include "runtime/process.h"

#include "runtime/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "runtime/deadline.h"
#include "runtime/exit_watch.h"
#include "runtime/fd_io.h"

extern char** environ;

namespace qv {
namespace {

SpawnError spawn_error(int error_number) { return SpawnError{error_number, io_error_from_errno(error_number)}; }

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Both ends close-on-exec: a pipe end inherited by an unrelated child would
// keep our reader from ever seeing end-of-file.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

std::vector<std::string> build_environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> merged;
  if (spec.env) {
    merged = *spec.env;
  } else {
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string_view text(*entry);
      const std::size_t equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      merged.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  for (const auto& [name, value] : spec.extra_env) merged.insert_or_assign(name, value);
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.exit_code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Appends what `fd` holds right now without waiting for more. Reads at most
// what was there when called, so a writer that never stops cannot keep us.
void read_available(int fd, std::string& out) {
  int available = 0;
  if (::ioctl(fd, FIONREAD, &available) < 0 || available <= 0) return;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(available));
  std::size_t filled = 0;
  while (filled < static_cast<std::size_t>(available)) {
    const ssize_t n = read_retrying(fd, out.data() + start + filled, static_cast<std::size_t>(available) - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(start + filled);
}

// Reads until the pipe would block. False at end-of-file.
bool append_until_blocked(int fd, std::string& out) {
  const int more = read_until_blocked(fd, [&](std::string_view piece) { out.append(piece); });
  if (more < 0) throw_errno("read");
  return more == 1;
}

// A descriptor that becomes readable when the child exits, or -1 where the
// kernel has none. Called directly: glibc 2.36 declares pidfd_open without C
// linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

// Whether a process of group `group` is still running (a zombie is not).
bool group_has_running_members(pid_t group) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  // Room for any entry's name, though a process's is a short number.
  char path[sizeof "/proc//stat" + sizeof dirent::d_name];
  char stat[512];
  while (!found) {
    const dirent* entry = ::readdir(proc);
    if (!entry) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so the
    // fields are counted from its closing parenthesis.
    const char* close = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (close && std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3) {
      found = pgrp == group && state != 'Z' && state != 'X';
    }
  }
  ::closedir(proc);
  return found;
}

// Without a pidfd the exit is noticed by polling this often.
constexpr int kExitPollMs = 20;

}  // namespace

struct Process::State {
  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the child exits; absent on kernels without pidfd_open
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;

  std::mutex stdin_mutex;
  UniqueFd stdin_fd;

  // Reaping happens only under this lock, and signals are only sent under it
  // while the child is unreaped, so a signal can never reach a recycled id.
  std::mutex mutex;
  std::optional<ExitStatus> status;

  std::optional<ExitStatus> reap_locked(int options) {
    if (status) return status;
    int raw = 0;
    const pid_t result = wait_pid(pid, raw, options);
    if (result == 0) return std::nullopt;
    // ECHILD: reaped behind our back (SIGCHLD ignored, or a stray waitpid(-1)).
    status = result < 0 ? ExitStatus{} : decode_status(raw);
    return status;
  }
};

SpawnResult<Process> Process::spawn(const ProcessSpec& spec) { return start(spec, true); }

SpawnResult<Process> Process::start(const ProcessSpec& spec, bool own_output) {
  const bool stdin_pipe = own_output && spec.stdin_mode == StdinMode::Pipe;
  UniqueFd stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write;
  if (stdin_pipe && !make_pipe(stdin_read, stdin_write)) return spawn_error(errno);
  if (own_output && !make_pipe(stdout_read, stdout_write)) return spawn_error(errno);
  if (own_output && !spec.merge_stderr && !make_pipe(stderr_read, stderr_write)) return spawn_error(errno);

  FileActions file_actions;
  posix_spawn_file_actions_t* actions = &file_actions.actions;
  int rc = stdin_pipe ? posix_spawn_file_actions_adddup2(actions, stdin_read.get(), 0)
                      : posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && own_output) rc = posix_spawn_file_actions_adddup2(actions, stdout_write.get(), 1);
  if (rc == 0 && own_output) {
    rc = posix_spawn_file_actions_adddup2(actions, spec.merge_stderr ? stdout_write.get() : stderr_write.get(), 2);
  }
  if (rc == 0 && spec.cwd) rc = posix_spawn_file_actions_addchdir_np(actions, spec.cwd->c_str());
  // Inherited descriptors go through copies above every target number, so
  // that one dup2 can never overwrite the source of another.
  int first_closed = 3;
  for (const auto& [parent_fd, child_fd] : spec.inherit_fds) first_closed = std::max(first_closed, child_fd + 1);
  std::vector<UniqueFd> staged;
  for (const auto& [parent_fd, child_fd] : spec.inherit_fds) {
    if (rc != 0) break;
    if (child_fd < 3) return spawn_error(EINVAL);
    const int copy = ::fcntl(parent_fd, F_DUPFD_CLOEXEC, first_closed);
    if (copy < 0) return spawn_error(errno);
    staged.emplace_back(copy);
    rc = posix_spawn_file_actions_adddup2(actions, copy, child_fd);
  }
  // Descriptors some library opened without close-on-exec stay with us.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, first_closed);
  if (rc != 0) return spawn_error(rc);

  // A new session makes the child the leader of its own process group. Its
  // signal mask and dispositions start clean: whatever this process blocks or
  // ignores (SIGPIPE, typically) is not the child's business.
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes.attr, &all);
  if (rc != 0) return spawn_error(rc);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(spec.args.size() + 1);
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<std::string> env_strings = build_environment(spec);
  std::vector<char*> envp = pointers_to(env_strings);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, spec.program.c_str(), actions, &attributes.attr, argv.data(), envp.data());
  if (rc != 0) return spawn_error(rc);

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->pidfd.reset(open_pidfd(pid));
  state->stdin_fd = std::move(stdin_write);
  state->stdout_fd = std::move(stdout_read);
  state->stderr_fd = std::move(stderr_read);
  return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}

Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->status) {
      ::kill(-state_->pid, SIGKILL);
      state_->reap_locked(0);
    }
  }
  state_.reset();
}

pid_t Process::pid() const { return state_->pid; }

int Process::stdin_fd() const {
  std::lock_guard lock(state_->stdin_mutex);
  return state_->stdin_fd.get();
}

int Process::stdout_fd() const { return state_->stdout_fd.get(); }

int Process::stderr_fd() const { return state_->stderr_fd.get(); }

int Process::exit_fd() const { return state_->pidfd.get(); }

bool Process::write_stdin(std::string_view bytes) {
  std::lock_guard lock(state_->stdin_mutex);
  const int fd = state_->stdin_fd.get();
  if (fd < 0) return false;
  SigpipeGuard guard;
  const int error = write_all_fd(fd, bytes);
  if (error == 0) guard.none_raised();
  if (error == EPIPE) return false;
  if (error != 0) {
    errno = error;
    throw_errno("write");
  }
  return true;
}

void Process::close_stdin() {
  std::lock_guard lock(state_->stdin_mutex);
  state_->stdin_fd.reset();
}

bool Process::kill_group(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return false;
  return ::kill(-state_->pid, signal) == 0;
}

ExitStatus Process::terminate_group(std::chrono::steady_clock::time_point grace_deadline) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
    ::kill(-state_->pid, SIGTERM);
  }
  // The exit is awaited without reaping: while the child is an unreaped
  // zombie its id still names the group, so the SIGKILL below cannot reach
  // anyone else's processes.
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid != 0) break;
    const int wait_ms = std::min(poll_timeout_ms(grace_deadline), kExitPollMs);
    if (wait_ms <= 0) break;
    if (state_->pidfd.get() >= 0) {
      pollfd fd{state_->pidfd.get(), POLLIN, 0};
      ::poll(&fd, 1, wait_ms);
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
  }
  ExitStatus status;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->status) ::kill(-state_->pid, SIGKILL);
    status = *state_->reap_locked(0);
  }
  // Members the child left behind die of the SIGKILL asynchronously; the
  // caller is told the group is gone only once none of them runs. (Their
  // zombies wait for init, which need not be quick about them.)
  const auto settled = deadline_after(kGroupExitWait.get());
  while (group_has_running_members(state_->pid) && std::chrono::steady_clock::now() < settled) ::usleep(1000);
  return status;
}

std::optional<ExitStatus> Process::try_wait() {
  std::lock_guard lock(state_->mutex);
  return state_->reap_locked(WNOHANG);
}

std::optional<ExitStatus> Process::wait_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (std::optional<ExitStatus> status = try_wait()) return status;
    const int wait_ms = poll_timeout_ms(deadline);
    if (wait_ms <= 0) return std::nullopt;
    if (state_->pidfd.get() >= 0) {
      pollfd fd{state_->pidfd.get(), POLLIN, 0};
      ::poll(&fd, 1, wait_ms);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(wait_ms, kExitPollMs)) * 1000);
    }
  }
}

ExitStatus Process::wait() {
  for (;;) {
    if (std::optional<ExitStatus> status = try_wait()) return *status;
    // Wait for the exit without reaping; the reap itself happens under the
    // lock above. ECHILD (reaped meanwhile) is settled by that same check.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
  }
}

ProcessOutput Process::capture(std::optional<std::chrono::milliseconds> timeout,
                               std::optional<CancellationToken> cancel) {
  ProcessOutput out;
  const auto deadline = timeout ? deadline_after(*timeout) : std::chrono::steady_clock::time_point::max();
  const int cancel_fd = cancel ? cancel->fd() : -1;
  int out_fd = state_->stdout_fd.get();
  int err_fd = state_->stderr_fd.get();
  for (const int fd : {out_fd, err_fd}) {
    if (fd < 0) continue;
    if (const int error = set_nonblocking(fd)) {
      errno = error;
      throw_errno("fcntl");
    }
  }

  std::optional<ExitStatus> exited = try_wait();
  while (!exited) {
    if (cancel && cancel->is_cancelled()) {
      out.cancelled = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      out.timed_out = true;
      break;
    }
    pollfd fds[4];
    nfds_t count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    if (cancel_fd >= 0) fds[count++] = {cancel_fd, POLLIN, 0};
    if (state_->pidfd.get() >= 0) fds[count++] = {state_->pidfd.get(), POLLIN, 0};
    int wait_ms = poll_timeout_ms(deadline);
    if (state_->pidfd.get() < 0 && (wait_ms < 0 || wait_ms > kExitPollMs)) wait_ms = kExitPollMs;
    if (::poll(fds, count, wait_ms) < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    // Any readiness (data, end-of-file, error) is settled by reading.
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_fd && !append_until_blocked(out_fd, out.stdout_bytes)) out_fd = -1;
      if (fds[i].fd == err_fd && !append_until_blocked(err_fd, out.stderr_bytes)) err_fd = -1;
    }
    exited = try_wait();
  }

  if (!exited) {
    kill_group(SIGKILL);
    exited = wait();
  }
  // What the child wrote before it ended is in the pipes by now.
  if (out_fd >= 0) read_available(out_fd, out.stdout_bytes);
  if (err_fd >= 0) read_available(err_fd, out.stderr_bytes);
  out.exit_code = exited->exit_code;
  out.signal = exited->signal;
  return out;
}

SpawnResult<pid_t> spawn_detached(const ProcessSpec& spec) {
  SpawnResult<Process> started = Process::start(spec, false);
  if (!started) return started.error();
  // The exit watch reaps it from now on; the handle lets go of it without
  // the kill a dropped child gets.
  const pid_t pid = started->pid();
  reap_when_exited(pid);
  started->state_.reset();
  return pid;
}

pid_t wait_pid(pid_t pid, int& raw_status, int options) {
  for (;;) {
    const pid_t result = ::waitpid(pid, &raw_status, options);
    if (result >= 0 || errno != EINTR) return result;
  }
}

SpawnResult<ProcessOutput> run_and_capture(const ProcessSpec& spec, std::optional<std::chrono::milliseconds> timeout,
                                           std::optional<CancellationToken> cancel) {
  if (cancel && cancel->is_cancelled()) {
    ProcessOutput out;
    out.cancelled = true;
    return out;
  }
  SpawnResult<Process> started = Process::spawn(spec);
  if (!started) return started.error();
  started->close_stdin();
  return started->capture(timeout, std::move(cancel));
}

InputFeeder::InputFeeder(std::string name, std::string_view input, std::function<bool(std::string_view)> write,
                         std::function<void()> close)
    : thread_(std::move(name), [this, input, write = std::move(write), close = std::move(close)] {
        try {
          written_ = input.empty() || write(input);
        } catch (...) {
          failure_ = std::current_exception();
        }
        try {
          close();
        } catch (...) {
          if (!failure_) failure_ = std::current_exception();
        }
      }) {}

InputFeeder::InputFeeder(std::string name, Process& process, std::string_view input)
    : InputFeeder(
          std::move(name), input, [&process](std::string_view bytes) { return process.write_stdin(bytes); },
          [&process] { process.close_stdin(); }) {}

bool InputFeeder::join() {
  thread_.join();
  return written_;
}

}  // namespace qv

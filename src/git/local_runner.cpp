#include "git/local_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "errors/error_mapping.h"
#include "git/local_refs.h"
#include "git/repository_info.h"
#include "local/local_paths.h"
#include "platform/paths.h"
#include "runtime/deadline.h"
#include "runtime/fd_io.h"
#include "runtime/process.h"
#include "runtime/task_pool.h"
#include "text/unicode.h"
#include "text/utf8.h"

extern char** environ;

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// While a child is still running its exit is noticed by polling this often.
constexpr int kExitPollMs = 20;
// An output this long is likely to grow much longer (a diff, a blob).
constexpr std::size_t kLargeOutputBytes = 256 * 1024;

AppError git_timeout_error() {
  return app_error_with_suggestion(
      timeout_error(), "A operação Git foi cancelada. Verifique a rede, credenciais ou hooks do repositório.");
}

// One output stream of a child: drained into at most `cap` bytes, the excess
// read and dropped so that the child never blocks on a full pipe.
// With a sink, every piece goes there instead and nothing is kept.
struct GitPipe {
  int fd = -1;
  std::size_t cap = kLocalGitOutputCap;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::string bytes;
  bool truncated = false;

  // Reads what is available. False once the stream has ended.
  bool read_available() {
    const int more = read_until_blocked(fd, [this](std::string_view piece) {
      if (sink) {
        (*sink)(piece);
        return;
      }
      const std::size_t room = bytes.size() < cap ? cap - bytes.size() : 0;
      if (room < piece.size()) truncated = true;
      // A large output gets room for the whole cap at once instead of being
      // copied each time the string doubles; its pages are touched only as
      // bytes arrive.
      if (bytes.size() >= kLargeOutputBytes && bytes.capacity() < cap) bytes.reserve(cap);
      bytes.append(piece.substr(0, room));
    });
    if (more < 0) throw internal_error(std::system_error(errno, std::generic_category(), "leitura da saída do Git"));
    if (more == 0) fd = -1;
    return more == 1;
  }
};

// One started git process on its way to a CommandOutput.
struct LocalGitRun {
  Process process;
  GitPipe out;
  GitPipe err;
  Clock::time_point started;
  Clock::time_point deadline;
  Clock::time_point finished_at;
  std::optional<ExitStatus> exited;
  bool finished = false;
  std::optional<AppError> error;

  explicit LocalGitRun(Process started_process) : process(std::move(started_process)) {}
  LocalGitRun(const LocalGitRun&) = delete;
  LocalGitRun& operator=(const LocalGitRun&) = delete;
  // A run abandoned on the way (a sibling failed to start) is stopped like a
  // cancelled one, never killed outright.
  ~LocalGitRun() {
    if (!finished) process.terminate_group(deadline_after(kGitStopGrace.get()));
  }

  std::uint64_t elapsed_ms() const { return whole_ms(finished_at - started); }

  CommandOutput take_output() {
    if (error) throw *error;
    CommandOutput output;
    output.stdout_bytes = std::move(out.bytes);
    output.stderr_bytes = std::move(err.bytes);
    output.exit_code = exited->exit_code ? *exited->exit_code : 128 + exited->signal.value_or(0);
    output.truncated = out.truncated || err.truncated;
    return output;
  }
};

std::unique_ptr<LocalGitRun> start_local_git_run(const std::filesystem::path& root, const std::vector<std::string>& args,
                                                 NamedWait limit, const CancellationToken& cancel,
                                                 std::size_t cap = kLocalGitOutputCap, bool with_stdin = false,
                                                 bool within_root = false) {
  if (cancel.is_cancelled()) throw git_canceled_error();
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.env = local_git_environment(args);
  if (within_root) (*spec.env)["GIT_CEILING_DIRECTORIES"] = root.parent_path().string();
  spec.cwd = root;
  spec.stdin_mode = with_stdin ? StdinMode::Pipe : StdinMode::Null;
  const Clock::time_point started = Clock::now();
  SpawnResult<Process> spawned = Process::spawn(spec);
  if (!spawned) {
    const SpawnError& failure = spawned.error();
    if (failure.error_number == ENOENT) {
      // A folder removed since the executor was built fails the same way as
      // a missing program; only the latter is about installing git.
      std::error_code ignored;
      if (!std::filesystem::is_directory(root, ignored)) throw not_found_error(display_windows_path(root));
      throw app_error_with_suggestion(validation_error("Git não está instalado ou não está disponível no PATH."),
                                      "Instale o Git for Windows e reinicie o Quorvalent.");
    }
    throw internal_error(failure.io.text);
  }
  auto run = std::make_unique<LocalGitRun>(std::move(spawned).value());
  run->started = started;
  run->deadline = started + clamp_git_limit(limit.get());
  run->out.fd = run->process.stdout_fd();
  run->err.fd = run->process.stderr_fd();
  run->out.cap = cap;
  run->err.cap = cap;
  if (run->out.fd < 0) throw internal_error("stdout do Git indisponível");
  if (run->err.fd < 0) throw internal_error("stderr do Git indisponível");
  for (const int fd : {run->out.fd, run->err.fd}) {
    if (const int error = set_nonblocking(fd)) {
      throw internal_error(std::system_error(error, std::generic_category(), "fcntl"));
    }
  }
  return run;
}

void finish_run(LocalGitRun& run) {
  run.finished = true;
  run.finished_at = Clock::now();
}

// Stops every unfinished run at once: all are asked to end first, so their
// grace periods overlap.
void stop_local_git_runs(const std::vector<LocalGitRun*>& runs) {
  const Clock::time_point grace = deadline_after(kGitStopGrace.get());
  for (LocalGitRun* run : runs) {
    if (!run->finished) run->process.kill_group(SIGTERM);
  }
  for (LocalGitRun* run : runs) {
    if (run->finished) continue;
    run->exited = run->process.terminate_group(grace);
    finish_run(*run);
  }
}

// One wait for whichever of the unfinished `runs` has something to say:
// what arrived on their pipes is read, and those that exited or passed their
// deadline are settled and shown to `on_finished` (an exception from it
// passes through, and so does the token's). The wait ends early when
// `wake_fd` (when not -1) becomes readable. False when no run was unfinished.
bool drive_round(const std::vector<LocalGitRun*>& runs, const CancellationToken& cancel, int wake_fd,
                 const std::function<void(LocalGitRun&)>& on_finished) {
  std::vector<pollfd> fds;
  // Each open pipe and where it stands in `fds`, which also holds the exit
  // descriptors between them.
  std::vector<std::pair<std::size_t, GitPipe*>> pipes;
  // Each unfinished run and where its exit descriptor stands in `fds`.
  constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::vector<std::pair<LocalGitRun*, std::size_t>> unfinished;
  Clock::time_point next_deadline = Clock::time_point::max();
  // Without an exit descriptor a run's end is noticed by polling: often
  // while its pipes are open, at once when they have closed.
  int poll_cap_ms = -1;
  for (LocalGitRun* run : runs) {
    if (run->finished) continue;
    next_deadline = std::min(next_deadline, run->deadline);
    bool open = false;
    for (GitPipe* pipe : {&run->out, &run->err}) {
      if (pipe->fd < 0) continue;
      pipes.emplace_back(fds.size(), pipe);
      fds.push_back({pipe->fd, POLLIN, 0});
      open = true;
    }
    const int exit_fd = run->process.exit_fd();
    if (exit_fd >= 0) {
      unfinished.emplace_back(run, fds.size());
      fds.push_back({exit_fd, POLLIN, 0});
    } else {
      unfinished.emplace_back(run, kNoSlot);
      const int cap = open ? kExitPollMs : 1;
      poll_cap_ms = poll_cap_ms < 0 ? cap : std::min(poll_cap_ms, cap);
    }
  }
  if (unfinished.empty()) return false;
  fds.push_back({cancel.fd(), POLLIN, 0});
  if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});

  const auto remaining = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now()).count() + 1);
  long long wait_ms = std::min<long long>(remaining, std::numeric_limits<int>::max());
  if (poll_cap_ms >= 0) wait_ms = std::min<long long>(wait_ms, poll_cap_ms);
  if (::poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) {
    throw internal_error(std::system_error(errno, std::generic_category(), "poll"));
  }
  if (cancel.is_cancelled()) throw git_canceled_error();
  for (const auto& [slot, pipe] : pipes) {
    if (fds[slot].revents != 0) pipe->read_available();
  }

  for (const auto& [run, slot] : unfinished) {
    if (run->finished) continue;
    // A run whose exit descriptor is not readable has not exited: a round
    // woken by output asks the system about no run but those that have.
    if (slot == kNoSlot || fds[slot].revents != 0) run->exited = run->process.try_wait();
    if (run->exited) {
      // What the child wrote before it ended is in the pipes by now; a
      // descendant that keeps them open is not waited for.
      for (GitPipe* pipe : {&run->out, &run->err}) {
        if (pipe->fd >= 0) pipe->read_available();
      }
      if (!run->exited->exit_code && !run->exited->signal) {
        run->error = internal_error("o processo do Git terminou sem estado de saída");
      }
      finish_run(*run);
      on_finished(*run);
    } else if (Clock::now() >= run->deadline) {
      run->exited = run->process.terminate_group(deadline_after(kGitStopGrace.get()));
      run->error = git_timeout_error();
      finish_run(*run);
      on_finished(*run);
    }
  }
  return true;
}

// Drives every unfinished run until it has exited (or passed its deadline),
// reading all their pipes at once. `on_finished` sees each run as soon as it
// is done; an exception from it ends the drive, and so does the token.
void drive_unfinished_runs(const std::vector<LocalGitRun*>& runs, const CancellationToken& cancel,
                           const std::function<void(LocalGitRun&)>& on_finished) {
  while (drive_round(runs, cancel, -1, on_finished)) {
  }
}

// The same; whatever ends the drive early stops the runs still going before
// it leaves.
void drive_local_git_runs(const std::vector<LocalGitRun*>& runs, const CancellationToken& cancel,
                          const std::function<void(LocalGitRun&)>& on_finished) {
  try {
    drive_unfinished_runs(runs, cancel, on_finished);
  } catch (...) {
    stop_local_git_runs(runs);
    throw;
  }
}

}  // namespace

struct LocalGitExecutor::RunsAhead {
  struct Entry {
    std::vector<std::string> args;
    std::unique_ptr<LocalGitRun> run;
    bool taken = false;
    // The run has finished, as the driver tells the others under the mutex:
    // while it drives, the run itself is its alone to look at.
    bool done = false;
  };

  // The token of the executor the runs were started for: it alone stops
  // them while they are wanted.
  CancellationToken cancel;
  std::mutex mutex;
  std::condition_variable progressed;
  // One caller at a time drives every unfinished run; the others wait for it.
  bool driving = false;
  std::vector<Entry> entries;

  ~RunsAhead() {
    std::vector<LocalGitRun*> unfinished;
    for (Entry& entry : entries) {
      if (!entry.run->finished) unfinished.push_back(entry.run.get());
    }
    stop_local_git_runs(unfinished);
  }

  // The outcome of the run started for `args`, once it has finished; none
  // when no run for them is left. A caller whose own token fires stops
  // waiting; the runs go on for the others. With `on_output`, the standard
  // output goes there instead of into the outcome: what has arrived is
  // handed over on the caller's thread between the rounds of the drive (the
  // driver alone touches it during one), and it is the runner's cap that
  // bounds what one round keeps.
  std::optional<CommandOutput> take(const std::vector<std::string>& args, const CancellationToken& caller,
                                    const std::function<void(std::string_view)>* on_output = nullptr) {
    const CancelRegistration wake = caller.on_cancel([this] {
      const std::lock_guard lock(mutex);
      progressed.notify_all();
    });
    std::unique_lock lock(mutex);
    Entry* entry = nullptr;
    for (Entry& candidate : entries) {
      if (!candidate.taken && candidate.args == args) {
        entry = &candidate;
        break;
      }
    }
    if (!entry) return std::nullopt;
    entry->taken = true;
    // What a round settled is shown to the waiting callers under the mutex.
    const auto publish = [this] {
      for (Entry& candidate : entries) {
        if (candidate.run->finished) candidate.done = true;
      }
    };
    // Called with the lock held and nobody driving; returns with the lock
    // held again.
    const auto hand_over = [&] {
      if (!on_output || entry->run->out.bytes.empty()) return;
      std::string piece;
      piece.swap(entry->run->out.bytes);
      lock.unlock();
      try {
        (*on_output)(piece);
      } catch (...) {
        // As with a run started for the caller: the exception stops git.
        lock.lock();
        progressed.wait(lock, [this] { return !driving; });
        if (!entry->run->finished) {
          stop_local_git_runs({entry->run.get()});
          entry->run->error = git_canceled_error();
        }
        publish();
        progressed.notify_all();
        throw;
      }
      lock.lock();
    };
    while (!entry->done) {
      if (caller.is_cancelled()) throw git_canceled_error();
      if (driving) {
        progressed.wait(lock);
        continue;
      }
      hand_over();
      if (entry->done || driving) continue;
      driving = true;
      std::vector<LocalGitRun*> unfinished;
      for (Entry& candidate : entries) {
        if (!candidate.done) unfinished.push_back(candidate.run.get());
      }
      lock.unlock();
      try {
        drive_round(unfinished, cancel, caller.fd(), [](LocalGitRun&) {});
      } catch (...) {
        // The command is over for every caller: what is still running stops
        // and answers as cancelled.
        stop_local_git_runs(unfinished);
        lock.lock();
        for (LocalGitRun* run : unfinished) {
          if (!run->error) run->error = git_canceled_error();
        }
        publish();
        driving = false;
        progressed.notify_all();
        throw;
      }
      lock.lock();
      publish();
      driving = false;
      progressed.notify_all();
    }
    hand_over();
    return entry->run->take_output();
  }
};

std::map<std::string, std::string> local_git_environment(const std::vector<std::string>& args) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view name = text.substr(0, equals);
    if (name.starts_with("GIT_") || name == "SSH_ASKPASS") continue;
    env.emplace(std::string(name), std::string(text.substr(equals + 1)));
  }
  env["GIT_PAGER"] = "cat";
  env["GIT_EDITOR"] = "true";
  env["GIT_MERGE_AUTOEDIT"] = "no";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GPG_TTY"] = "";
  env["LC_ALL"] = "C";
  // Paths the user picked are files, never pathspec magic or globs.
  if (git_args_use_literal_pathspecs(args)) env["GIT_LITERAL_PATHSPECS"] = "1";
  // An empty GIT_ASKPASS also overrides core.askPass; with terminal prompts
  // off a credential request then fails instead of waiting. ssh has no
  // terminal to prompt on (the child leads a session of its own) and may not
  // use an askpass program either.
  env["GIT_ASKPASS"] = "";
  env["SSH_ASKPASS_REQUIRE"] = "never";
  // The runner greps a handful of named files: one thread does that in a
  // fraction of the time git's default of one per core takes to start.
  if (!args.empty() && args.front() == "grep") {
    env["GIT_CONFIG_COUNT"] = "1";
    env["GIT_CONFIG_KEY_0"] = "grep.threads";
    env["GIT_CONFIG_VALUE_0"] = "1";
  }
  for (const std::string& arg : args) {
    if (arg.starts_with(kSequenceEditorPrefix)) {
      env["GIT_SEQUENCE_EDITOR"] = arg.substr(kSequenceEditorPrefix.size());
      break;
    }
  }
  return env;
}

std::string display_windows_path(const std::filesystem::path& path) {
  std::string text = text::utf8_lossy(path.native());
  if (text.starts_with(R"(\\?\UNC\)")) return "\\\\" + text.substr(8);
  if (text.starts_with(R"(\\?\)")) return text.substr(4);
  return text;
}

LocalGitExecutor::LocalGitExecutor(std::filesystem::path root, CancellationToken cancel)
    : GitExecutor(std::move(cancel)), root_(std::move(root)), root_text_(display_windows_path(root_)) {}

LocalGitExecutor::LocalGitExecutor(std::filesystem::path root, std::string root_text, CancellationToken cancel,
                                   std::shared_ptr<RunsAhead> ahead)
    : GitExecutor(std::move(cancel)),
      root_(std::move(root)),
      root_text_(std::move(root_text)),
      ahead_(std::move(ahead)) {}

std::unique_ptr<LocalGitExecutor> LocalGitExecutor::with_runs_ahead(const std::vector<LocalGitRunAhead>& runs) const {
  auto ahead = std::make_shared<RunsAhead>();
  ahead->cancel = cancel_token();
  // Each start waits for its child to be running git, which takes longer
  // than handing the next start to another thread: the starts overlap.
  std::vector<std::unique_ptr<LocalGitRun>> started(runs.size());
  std::latch done(static_cast<std::ptrdiff_t>(runs.size()));
  // A folder that cannot be fenced in has its runs wait to be asked for
  // like any other call.
  const bool fenced = runs_can_be_fenced();
  const auto start = [&](std::size_t index) {
    if (fenced || !runs[index].within_folder) {
      try {
        started[index] = start_local_git_run(root_, runs[index].args, kGitCommandWait, cancel_token(),
                                             kLocalGitOutputCap, false, runs[index].within_folder);
      } catch (const std::exception&) {
        // Started again, and failing the usual way, when it is asked for.
      }
    }
    done.count_down();
  };
  for (std::size_t index = 1; index < runs.size(); ++index) task_pool().spawn([&start, index] { start(index); });
  if (!runs.empty()) start(0);
  done.wait();
  for (std::size_t index = 0; index < runs.size(); ++index) {
    if (started[index]) ahead->entries.push_back({runs[index].args, std::move(started[index]), false});
  }
  return std::unique_ptr<LocalGitExecutor>(new LocalGitExecutor(root_, root_text_, cancel_token(), std::move(ahead)));
}

bool LocalGitExecutor::runs_can_be_fenced() const {
  // git splits its ceiling list at ':' and has no way to quote one.
  return root_.parent_path().string().find(':') == std::string::npos;
}

CommandOutput LocalGitExecutor::run(const std::vector<std::string>& args, NamedWait limit) const {
  return run_capped(args, limit, kLocalGitOutputCap);
}

CommandOutput LocalGitExecutor::run_capped(const std::vector<std::string>& args, NamedWait limit,
                                           std::size_t cap) const {
  // Runs ahead keep the runner's own cap and limit.
  if (ahead_ && cap == kLocalGitOutputCap && limit.name == kGitCommandWait.name) {
    if (std::optional<CommandOutput> output = ahead_->take(args, cancel_token())) return std::move(*output);
  }
  std::unique_ptr<LocalGitRun> run = start_local_git_run(root_, args, limit, cancel_token(), cap);
  drive_local_git_runs({run.get()}, cancel_token(), [](LocalGitRun&) {});
  return run->take_output();
}

CommandOutput LocalGitExecutor::run_streamed(const std::vector<std::string>& args, std::string_view input,
                                             NamedWait limit,
                                             const std::function<void(std::string_view)>& on_output) const {
  // A run started ahead had no input to take.
  if (ahead_ && input.empty() && limit.name == kGitCommandWait.name) {
    if (std::optional<CommandOutput> output = ahead_->take(args, cancel_token(), &on_output)) return std::move(*output);
  }
  std::unique_ptr<LocalGitRun> run =
      start_local_git_run(root_, args, limit, cancel_token(), kLocalGitOutputCap, true);
  run->out.sink = &on_output;
  // A failed write means git reads no more: what it wrote so far, and its
  // exit, tell the rest.
  InputFeeder writer("git-input", run->process, input);
  drive_local_git_runs({run.get()}, cancel_token(), [](LocalGitRun&) {});
  writer.join();
  return run->take_output();
}

GitRepositoryInfo LocalGitExecutor::repository_info(const std::vector<std::string>& args) const {
  // All five processes run at once; the first failure ends the whole call
  // and stops those still going.
  const CancellationToken& cancel = cancel_token();
  auto main = start_local_git_run(root_, args, kGitCommandWait, cancel);
  auto remotes = start_local_git_run(root_, {"remote", "-v"}, kGitCommandWait, cancel);
  auto name = start_local_git_run(root_, {"config", "--get", "user.name"}, kGitCommandWait, cancel);
  auto email = start_local_git_run(root_, {"config", "--get", "user.email"}, kGitCommandWait, cancel);
  auto version = start_local_git_run(root_, {"--version"}, kGitCommandWait, cancel);

  GitRepositoryInfo info;
  const auto on_finished = [&](LocalGitRun& run) {
    if (&run == main.get()) {
      info.output = run.take_output();
    } else if (&run == remotes.get()) {
      const CommandOutput output = run.take_output();
      git_failure_message(output, "listar os remotes");
      info.remotes = parse_git_remotes(git_output_text(output.stdout_bytes));
    } else if (&run == name.get()) {
      info.user_name = git_config_value(run.take_output());
    } else if (&run == email.get()) {
      info.user_email = git_config_value(run.take_output());
    } else {
      const CommandOutput output = run.take_output();
      git_failure_message(output, "consultar a versão do Git");
      info.version = std::string(text::trim_white_space(git_output_text(output.stdout_bytes)));
    }
  };
  drive_local_git_runs({main.get(), remotes.get(), name.get(), email.get(), version.get()}, cancel, on_finished);
  info.status_ms = main->elapsed_ms();
  const std::uint64_t identity_ms = whole_ms(std::max(name->finished_at, email->finished_at) -
                                                   std::min(name->started, email->started));
  info.metadata_ms = std::max({remotes->elapsed_ms(), identity_ms, version->elapsed_ms()});
  info.command_count = 5;
  return info;
}

std::string LocalGitExecutor::root() const { return root_text_; }

std::string LocalGitExecutor::join(std::string_view relative) const {
  // A plain relative text joins as the path operator would: one separator
  // between the parts. Anything else (absolute, empty) takes the general road.
  if (relative.empty() || relative.front() == '/' || root_text_.empty() || !text::is_valid_utf8(relative)) {
    return display_windows_path(root_ / std::filesystem::path(std::string(relative)));
  }
  std::string out;
  out.reserve(root_text_.size() + 1 + relative.size());
  out.append(root_text_);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(relative);
  return out;
}

std::vector<std::string> local_rebase_folders_args() {
  return {"rev-parse", "--git-path", "rebase-merge", "--git-path", "rebase-apply"};
}

bool LocalGitExecutor::rebase_in_progress() const {
  // git keeps both folders in the repository's own metadata folder.
  if (const std::optional<std::filesystem::path> git_dir = own_git_folder(root_)) {
    std::error_code ignored;
    return std::filesystem::is_directory(*git_dir / "rebase-merge", ignored) ||
           std::filesystem::is_directory(*git_dir / "rebase-apply", ignored);
  }
  const CommandOutput output = run(local_rebase_folders_args(), kGitCommandWait);
  git_failure_message(output, "verificar o estado do rebase");
  const std::string text = git_output_text(output.stdout_bytes);
  for (const std::string_view line : split_git_lines(text)) {
    // An empty line would name the root itself, which is always a folder.
    if (line.empty()) continue;
    std::error_code ignored;
    if (std::filesystem::is_directory(root_ / std::filesystem::path(line), ignored)) return true;
  }
  return false;
}

bool LocalGitExecutor::ref_surely_absent(std::string_view name) const {
  const std::optional<std::filesystem::path> git_dir = own_git_folder(root_);
  return git_dir && local_ref_surely_absent(*git_dir, name);
}

std::unique_ptr<GitExecutor> LocalGitExecutor::with_cancel(CancellationToken cancel) const {
  return std::unique_ptr<LocalGitExecutor>(new LocalGitExecutor(root_, root_text_, std::move(cancel), ahead_));
}

bool LocalGitExecutor::folder_is_inside(std::string_view relative) const {
  std::error_code error;
  const std::filesystem::path resolved =
      std::filesystem::canonical(root_ / std::filesystem::path(std::string(relative)), error);
  if (error) return false;
  std::error_code type_error;
  return std::filesystem::is_directory(resolved, type_error) && platform::local_path_is_inside(resolved, root_);
}

}  // namespace qv

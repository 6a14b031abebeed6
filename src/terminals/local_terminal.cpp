#include "terminals/local_terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <limits>
#include <thread>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "local/local_identity.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "logging/log.h"
#include "runtime/channel.h"
#include "runtime/exit_watch.h"
#include "runtime/fd_io.h"
#include "runtime/process.h"
#include "text/utf8.h"
#include "text/uuid.h"
#include "runtime/named_thread.h"
#include "runtime/deadline.h"

extern char** environ;

namespace qv {
namespace {

AppError poisoned() { return internal_error(kLocalTerminalsLockPoisoned); }

template <class F>
auto with_terminals(Guarded<std::unordered_map<std::string, LocalTerminal>>& guarded, F&& f) {
  try {
    return guarded.with(std::forward<F>(f));
  } catch (const LockPoisoned&) {
    throw poisoned();
  }
}

bool executable_file(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// The program's full path through this process's PATH, or empty.
std::string find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + std::string(name);
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

void reap(pid_t pid) {
  int status = 0;
  if (wait_pid(pid, status, WNOHANG) != 0) return;
  // Still running (its terminal closed under it): reaped whenever it ends.
  reap_when_exited(pid);
}

// The processes whose session is `session` (from /proc).
std::vector<pid_t> session_members(pid_t session) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == session) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long parent = 0;
    long group = 0;
    long sid = 0;
    if (fields >> state >> parent >> group >> sid && sid == session) members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return members;
}

using ChunkChannel = Channel<std::string>;

void run_reader(int master, int stop, const std::shared_ptr<ChunkChannel>& chunks) {
  std::vector<char> buffer(kTerminalReadBytes);
  bool draining = false;
  for (;;) {
    if (!draining) {
      pollfd fds[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        // Closed: what the shell wrote before it went still goes out.
        draining = true;
        set_nonblocking(master);
      }
    }
    const ssize_t n = read_retrying(master, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EAGAIN && !draining) continue;
      // EIO is how a pseudo-terminal reports that no process holds it any more.
      if (errno != EIO && errno != EAGAIN) {
        log::debug(log::kTerminals, "leitura do terminal local encerrada", {{"error", std::string(::strerror(errno))}});
      }
      break;
    }
    if (n == 0) break;
    if (!chunks->send(std::string(buffer.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(master);
  ::close(stop);
  chunks->close();
}

void emit_data(const TerminalEventSink& emit, const std::string& window, const std::string& id, std::string& pending) {
  if (pending.empty()) return;
  const Json payload = serialize_local_terminal_data(id, text::utf8_lossy(pending));
  pending.clear();
  try {
    emit(window, kLocalTerminalDataEvent, payload);
  } catch (...) {
  }
}

void run_flusher(const std::shared_ptr<ChunkChannel>& chunks, const TerminalEventSink& emit, const std::string& window,
                 const std::string& id, const std::shared_ptr<LocalTerminalRegistry>& registry) {
  std::string pending;
  // The start of a character whose remaining bytes have not been read yet.
  std::string split_character;
  const auto flush = [&] {
    text::hold_back_incomplete_utf8(pending, split_character);
    emit_data(emit, window, id, pending);
  };
  bool ended = false;
  while (!ended) {
    std::optional<std::string> chunk = chunks->recv();
    if (!chunk) break;
    pending += *chunk;
    if (chunk->size() <= kTerminalSmallChunk) {
      flush();
      continue;
    }
    const auto deadline = deadline_after(kLocalTerminalBatchWait.get());
    while (pending.size() < kTerminalLargeBatch) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      std::optional<std::string> more = chunks->recv_for(deadline - now);
      if (more) {
        pending += *more;
        continue;
      }
      if (chunks->is_closed()) ended = true;
      break;
    }
    flush();
  }
  // A character the shell never finished is shown as what it is.
  emit_data(emit, window, id, split_character);
  registry->forget(id);
  try {
    emit(window, kLocalTerminalClosedEvent, serialize_local_terminal_closed(id));
  } catch (...) {
  }
}

struct PtyStart {
  pid_t pid = -1;
  int master = -1;
  int error = 0;
};

// Forks the shell onto a new pseudo-terminal. Everything the child needs is
// prepared before the fork: between fork and exec only async-signal-safe
// calls are allowed.
PtyStart start_pty(const std::vector<std::string>& command, const std::string& cwd, std::uint16_t cols,
                   std::uint16_t rows) {
  std::vector<std::string> env_text;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::string_view(*entry).starts_with("TERM=")) continue;
    env_text.emplace_back(*entry);
  }
  env_text.emplace_back("TERM=xterm-256color");
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return {-1, -1, errno};
  winsize size{};
  size.ws_col = cols == 0 ? 1 : cols;
  size.ws_row = rows == 0 ? 1 : rows;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {-1, -1, error};
  }
  if (pid == 0) {
    ::close(report[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::sigaction(signal_number, &defaults, nullptr);
    int error = 0;
    if (::chdir(cwd.c_str()) < 0) {
      error = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      error = errno;
    }
    ssize_t ignored = ::write(report[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int error = 0;
  const ssize_t got = read_retrying(report[0], &error, sizeof error);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    wait_pid(pid, status);
    ::close(master);
    return {-1, -1, error};
  }
  return {pid, master, 0};
}

}  // namespace

LocalPty::LocalPty(pid_t pid, int master, int stop_event) : pid_(pid), master_(master), stop_event_(stop_event) {}

LocalPty::~LocalPty() {
  signal_wake_fd(stop_event_);
  ::close(stop_event_);
  ::close(master_);
  reap(pid_);
}

int LocalPty::write_input(std::string_view bytes) {
  SigpipeGuard guard;
  return write_all_fd(master_, bytes);
}

int LocalPty::resize(std::uint16_t cols, std::uint16_t rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  return ::ioctl(master_, TIOCSWINSZ, &size) < 0 ? errno : 0;
}

void LocalPty::kill() {
  // The shell leads its own session and group. Its group goes first; jobs an
  // interactive shell moved to groups of their own are found by their session,
  // like every process a closed console would end. The shell is not reaped
  // yet, so its id cannot belong to anyone else.
  ::kill(-pid_, SIGKILL);
  for (const pid_t member : session_members(pid_)) ::kill(member, SIGKILL);
}

void LocalTerminalRegistry::insert(const std::string& id, LocalTerminal terminal) {
  with_terminals(terminals_, [&](auto& map) {
    map.insert_or_assign(id, std::move(terminal));
    return 0;
  });
}

void LocalTerminalRegistry::get_window_terminal(const std::string& id, const std::string& window_label) {
  with_terminals(terminals_, [&](auto& map) {
    const auto it = map.find(id);
    if (it == map.end()) throw not_found_error("terminal local");
    if (it->second.owner_window != window_label) throw permission_denied_error("terminal de outra janela");
  });
}

std::string LocalTerminalRegistry::get_workspace_key(const std::string& id) {
  return with_terminals(terminals_, [&](auto& map) {
    const auto it = map.find(id);
    if (it == map.end()) throw not_found_error("terminal local");
    return it->second.workspace_key;
  });
}

void LocalTerminalRegistry::write_input(const std::string& id, std::string_view bytes) {
  with_terminals(terminals_, [&](auto& map) {
    const auto it = map.find(id);
    if (it == map.end()) throw not_found_error("terminal local");
    if (const int error = it->second.pty->write_input(bytes)) throw app_error_from_io(io_error_from_errno(error));
  });
}

void LocalTerminalRegistry::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  const int result = with_terminals(terminals_, [&](auto& map) {
    const auto it = map.find(id);
    if (it == map.end()) return -1;
    return it->second.pty->resize(cols == 0 ? 1 : cols, rows == 0 ? 1 : rows);
  });
  if (result < 0) throw not_found_error("terminal local");
  if (result > 0) throw internal_error(std::string("falha ao redimensionar o terminal local: ") + ::strerror(result));
}

void LocalTerminalRegistry::remove(const std::string& id) {
  std::optional<LocalTerminal> taken = with_terminals(terminals_, [&](auto& map) -> std::optional<LocalTerminal> {
    const auto found = map.find(id);
    if (found == map.end()) return std::nullopt;
    LocalTerminal terminal = std::move(found->second);
    map.erase(found);
    return terminal;
  });
  if (!taken) return;
  taken->pty->kill();
}

void LocalTerminalRegistry::forget(const std::string& id) {
  std::optional<LocalTerminal> taken;
  try {
    auto map = terminals_.lock();
    const auto found = map->find(id);
    if (found != map->end()) {
      taken.emplace(std::move(found->second));
      map->erase(found);
    }
  } catch (const LockPoisoned&) {
  }
}

// Kills and takes out every terminal the predicate picks; they are released
// (their readers joined) once the registry lock is no longer held.
namespace {

template <class Pick>
std::size_t close_terminals_where(Guarded<std::unordered_map<std::string, LocalTerminal>>& terminals, Pick pick) {
  std::vector<LocalTerminal> closed = with_terminals(terminals, [&](auto& map) {
    std::vector<LocalTerminal> taken;
    for (auto it = map.begin(); it != map.end();) {
      if (pick(it->second)) {
        it->second.pty->kill();
        taken.push_back(std::move(it->second));
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  });
  return closed.size();
}

}  // namespace

void LocalTerminalRegistry::close_window_terminals(const std::string& window_label) {
  close_terminals_where(terminals_, [&](const LocalTerminal& terminal) { return terminal.owner_window == window_label; });
}

std::size_t LocalTerminalRegistry::close_local_terminals_of_workspace(const std::string& workspace_key) {
  return close_terminals_where(terminals_,
                               [&](const LocalTerminal& terminal) { return terminal.workspace_key == workspace_key; });
}

bool LocalTerminalRegistry::contains(const std::string& id) {
  return with_terminals(terminals_, [&](auto& map) { return map.contains(id); });
}

std::vector<std::string> local_shell_command(std::string_view shell) {
  if (shell == "auto" || shell == "wsl") {
    const char* login = std::getenv("SHELL");
    if (login && executable_file(login)) return {login, "-l"};
    return {"/bin/bash", "-l"};
  }
  if (shell == "cmd") return {"/bin/sh"};
  if (shell == "powershell") {
    std::string pwsh = find_on_path("pwsh");
    if (pwsh.empty()) throw validation_error("O PowerShell (pwsh) não foi encontrado no PATH deste sistema.");
    return {pwsh, "-NoLogo"};
  }
  throw validation_error("Shell local inválido. Use auto, powershell, cmd ou wsl.");
}

std::string spawn_local_terminal(const std::shared_ptr<LocalTerminalRegistry>& registry, AuthorizedLocalRoots& roots,
                                 TerminalEventSink emit, const std::string& owner_window,
                                 const std::string& workspace_key, std::string_view root, std::uint16_t cols,
                                 std::uint16_t rows, std::string_view shell) {
  const std::string folder = authorize_local_root(roots, root);
  const std::vector<std::string> command = local_shell_command(shell);

  const PtyStart started = start_pty(command, folder, cols, rows);
  if (started.pid < 0) {
    throw internal_error(std::string("falha ao iniciar o terminal local: ") + ::strerror(started.error));
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  const int reader_master = stop < 0 ? -1 : ::fcntl(started.master, F_DUPFD_CLOEXEC, 0);
  const int reader_stop = reader_master < 0 ? -1 : ::fcntl(stop, F_DUPFD_CLOEXEC, 0);
  auto pty = std::make_unique<LocalPty>(started.pid, started.master, stop);
  if (reader_stop < 0) {
    const int error = errno;
    if (reader_master >= 0) ::close(reader_master);
    pty->kill();
    throw internal_error(std::string("falha ao preparar o terminal local: ") + ::strerror(error));
  }

  const std::string id = text::new_uuid_v4();
  try {
    registry->insert(id, LocalTerminal{owner_window, workspace_key, std::move(pty)});
  } catch (...) {
    ::close(reader_master);
    ::close(reader_stop);
    throw;
  }

  auto chunks = std::make_shared<ChunkChannel>(std::numeric_limits<std::size_t>::max());
  try {
    start_detached_thread("pty-reader", [reader_master, reader_stop, chunks] { run_reader(reader_master, reader_stop, chunks); });
  } catch (const std::system_error& failure) {
    ::close(reader_master);
    ::close(reader_stop);
    registry->remove(id);
    throw internal_error(failure);
  }
  try {
    start_detached_thread("pty-flusher", [chunks, emit = std::move(emit), owner_window, id, registry] {
      run_flusher(chunks, emit, owner_window, id, registry);
    });
  } catch (const std::system_error& failure) {
    // Without a flusher nobody would ever close it: end it here.
    chunks->close();
    registry->remove(id);
    throw internal_error(failure);
  }
  return id;
}

}  // namespace qv

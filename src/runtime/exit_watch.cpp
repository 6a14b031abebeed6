#include "runtime/exit_watch.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/log.h"
#include "runtime/named_thread.h"
#include "runtime/timer.h"
#include "runtime/unique_fd.h"

namespace qv {
namespace detail {

struct ExitWatchState {
  struct Entry {
    std::shared_ptr<Process> child;  // none for a bare pid
    pid_t pid = -1;
    UniqueFd own_pidfd;  // the bare pid's
    std::function<void(ExitStatus)> on_exit;

    int fd() const { return child ? child->exit_fd() : own_pidfd.get(); }
  };

  std::mutex mutex;
  std::condition_variable changed;
  UniqueFd epoll;
  std::map<std::uint64_t, Entry> entries;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  std::thread::id thread_id;
  NamedThread thread;

  ExitWatchState() : epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    thread = NamedThread("exit-watch", [this] { run(); });
  }

  // The status of an exited child, reaping it; none while it runs.
  static std::optional<ExitStatus> reaped(Entry& entry) {
    if (entry.child) return entry.child->try_wait();
    int raw = 0;
    if (wait_pid(entry.pid, raw, WNOHANG) == 0) return std::nullopt;
    ExitStatus status;
    if (WIFEXITED(raw)) status.exit_code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
  }

  std::uint64_t add(Entry entry) {
    std::lock_guard lock(mutex);
    const std::uint64_t id = next_id++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, entry.fd(), &event) != 0) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
    entries.emplace(id, std::move(entry));
    return id;
  }

  void remove(std::uint64_t id) {
    std::function<void(ExitStatus)> dropped;
    std::unique_lock lock(mutex);
    if (const auto it = entries.find(id); it != entries.end()) {
      ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.fd(), nullptr);
      dropped = std::move(it->second.on_exit);
      entries.erase(it);
      lock.unlock();
      return;
    }
    if (thread_id != std::this_thread::get_id()) changed.wait(lock, [&] { return running_id != id; });
  }

  void run() {
    {
      std::lock_guard lock(mutex);
      thread_id = std::this_thread::get_id();
    }
    epoll_event ready[16];
    for (;;) {
      const int count = ::epoll_wait(epoll.get(), ready, 16, -1);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        log::error(log::kRuntime, "a espera pelo fim dos processos falhou", {{"errno", errno}});
        return;
      }
      for (int i = 0; i < count; ++i) settle(ready[i].data.u64);
    }
  }

  void settle(std::uint64_t id) {
    std::unique_lock lock(mutex);
    const auto it = entries.find(id);
    if (it == entries.end()) return;
    std::optional<ExitStatus> status = reaped(it->second);
    if (!status) return;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.fd(), nullptr);
    Entry entry = std::move(it->second);
    entries.erase(it);
    running_id = id;
    lock.unlock();
    try {
      if (entry.on_exit) entry.on_exit(*status);
    } catch (const std::exception& failure) {
      log::error(log::kRuntime, "callback do fim de processo falhou", {{"error", failure.what()}});
    } catch (...) {
      log::error(log::kRuntime, "callback do fim de processo falhou", {{"error", "exceção desconhecida"}});
    }
    // Its captures go before a canceller waiting for it is let go.
    entry = Entry{};
    lock.lock();
    running_id = 0;
    changed.notify_all();
  }
};

}  // namespace detail

namespace {

// Without a pidfd the exit is noticed by looking this often.
constexpr std::chrono::milliseconds kExitPollInterval{20};

// Never destroyed, like the task pool and the timer.
detail::ExitWatchState& watcher() {
  static detail::ExitWatchState* instance = new detail::ExitWatchState();
  return *instance;
}

}  // namespace

ExitWatch::ExitWatch(ExitWatch&& other) noexcept
    : id_(std::exchange(other.id_, 0)), poll_(std::move(other.poll_)) {}

ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
  if (this != &other) {
    cancel();
    id_ = std::exchange(other.id_, 0);
    poll_ = std::move(other.poll_);
  }
  return *this;
}

ExitWatch::~ExitWatch() { cancel(); }

void ExitWatch::detach() {
  id_ = 0;
  poll_.detach();
}

void ExitWatch::cancel() {
  if (const std::uint64_t id = std::exchange(id_, 0); id != 0) watcher().remove(id);
  poll_.cancel();
}

ExitWatch watch_exit(std::shared_ptr<Process> child, std::function<void(ExitStatus)> on_exit) {
  if (child->exit_fd() < 0) {
    // No pidfd on this kernel: the timer looks now and then.
    ExitWatch watch;
    watch.poll_ = timer().schedule_every(kExitPollInterval, [child, on_exit = std::move(on_exit)] {
      const std::optional<ExitStatus> status = child->try_wait();
      if (status) on_exit(*status);
      return !status;
    });
    return watch;
  }
  detail::ExitWatchState::Entry entry;
  entry.child = std::move(child);
  entry.on_exit = std::move(on_exit);
  return ExitWatch(watcher().add(std::move(entry)));
}

void reap_when_exited(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  if (!pidfd) {
    start_detached_thread("reap", [pid] {
      int ignored = 0;
      wait_pid(pid, ignored);
    });
    return;
  }
  detail::ExitWatchState::Entry entry;
  entry.pid = pid;
  entry.own_pidfd = std::move(pidfd);
  ExitWatch(watcher().add(std::move(entry))).detach();
}

}  // namespace qv

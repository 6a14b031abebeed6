#include "runtime/main_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "runtime/deadline.h"
#include "runtime/fd_io.h"

namespace qv {
namespace {

// The kernel's id of the calling thread, asked once per thread.
pid_t current_tid() {
  thread_local const pid_t tid = ::gettid();
  return tid;
}

int make_wake_fd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

void run_closure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& failure) {
    log::error(log::kRuntime, "tarefa da thread principal falhou", {{"error", failure.what()}});
  } catch (...) {
    log::error(log::kRuntime, "tarefa da thread principal falhou", {{"error", "exceção desconhecida"}});
  }
}

}  // namespace

MainThread::MainThread() : owner_(current_tid()), wake_fd_(make_wake_fd()) {}

// The process's initial thread has the process id as its thread id.
MainThread::MainThread(ProcessWide) : owner_(::getpid()), wake_fd_(make_wake_fd()) {}

MainThread::~MainThread() { ::close(wake_fd_); }

void MainThread::wake_locked() {
  if (!sleeping_) return;
  // One write per sleep is enough: the loop reads the counter when it wakes.
  sleeping_ = false;
  signal_wake_fd(wake_fd_);
}

void MainThread::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  wake_locked();
}

void MainThread::post_delayed(Clock::duration delay, std::function<void()> fn) {
  const Clock::time_point due = deadline_after(delay);
  std::lock_guard lock(mutex_);
  timers_.emplace(std::make_pair(due, next_sequence_++), std::move(fn));
  wake_locked();
}

void MainThread::watch_readable(int fd, std::function<void()> on_ready) {
  std::lock_guard lock(mutex_);
  watches_[fd] = std::make_shared<const std::function<void()>>(std::move(on_ready));
  wake_locked();
}

void MainThread::unwatch(int fd) {
  std::lock_guard lock(mutex_);
  watches_.erase(fd);
  // A sleeping loop may still poll the descriptor; its callback is looked up
  // again before it runs, so the late wake-up only costs a turn of the loop.
}

void MainThread::quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  wake_locked();
}

bool MainThread::is_current() const { return owner_.load(std::memory_order_relaxed) == current_tid(); }

void MainThread::move_due_timers_locked(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    queue_.push_back(std::move(timers_.extract(timers_.begin()).mapped()));
  }
}

void MainThread::poll_locked(std::unique_lock<std::mutex>& lock, bool busy) {
  std::vector<pollfd> fds;
  fds.reserve(watches_.size() + 1);
  fds.push_back({wake_fd_, POLLIN, 0});
  for (const auto& [fd, watch] : watches_) fds.push_back({fd, POLLIN, 0});

  timespec timeout{0, 0};
  const timespec* limit = &timeout;
  if (!busy) {
    if (timers_.empty() || timers_.begin()->first.first == Clock::time_point::max()) {
      limit = nullptr;
    } else {
      const auto left = timers_.begin()->first.first - Clock::now();
      if (left > Clock::duration::zero()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      }
    }
    sleeping_ = true;
  }
  lock.unlock();
  const int ready = ::ppoll(fds.data(), fds.size(), limit, nullptr);
  lock.lock();
  sleeping_ = false;
  if (ready <= 0) return;  // a time-out, or a signal: the loop looks again

  if (fds[0].revents != 0) {
    std::uint64_t count;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  for (std::size_t i = 1; i < fds.size() && !quit_; ++i) {
    if (fds[i].revents == 0) continue;
    // Unwatched or replaced since the poll began: the current watcher (if
    // any) runs, and a descriptor no longer watched is left alone.
    const auto found = watches_.find(fds[i].fd);
    if (found == watches_.end()) continue;
    const Watch watch = found->second;
    lock.unlock();
    run_closure(*watch);
    lock.lock();
  }
}

void MainThread::run() {
  std::unique_lock lock(mutex_);
  if (running_) throw std::logic_error("MainThread::run is already running");
  running_ = true;
  owner_.store(current_tid(), std::memory_order_relaxed);
  // Closures still to run before the watched descriptors get their next look.
  std::size_t before_next_look = 0;
  while (!quit_) {
    move_due_timers_locked(Clock::now());
    const bool busy = !queue_.empty();
    if (busy && (watches_.empty() || before_next_look > 0)) {
      if (before_next_look > 0) --before_next_look;
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_closure(fn);
      fn = nullptr;  // captures may post again: release them without the lock
      lock.lock();
      continue;
    }
    poll_locked(lock, busy);
    before_next_look = queue_.size();
  }
  quit_ = false;
  running_ = false;
}

MainThread& main_thread() {
  static MainThread* const instance = new MainThread(MainThread::ProcessWide{});
  return *instance;
}

void run_on_main(std::function<void()> fn) { main_thread().post(std::move(fn)); }

bool is_main_thread() { return main_thread().is_current(); }

}  // namespace qv

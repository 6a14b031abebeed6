#include "runtime/main_thread.h"

#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "logging/log.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

// The kernel's id of the calling thread, asked once per thread.
pid_t current_tid() {
  thread_local const pid_t tid = ::gettid();
  return tid;
}

void run_closure(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& failure) {
    log::error(log::kRuntime, "tarefa da thread principal falhou", {{"error", failure.what()}});
  } catch (...) {
    log::error(log::kRuntime, "tarefa da thread principal falhou", {{"error", "exceção desconhecida"}});
  }
}

}  // namespace

MainThread::MainThread() : owner_(current_tid()) {}

// The process's initial thread has the process id as its thread id.
MainThread::MainThread(ProcessWide) : owner_(::getpid()) {}

MainThread::~MainThread() = default;

void MainThread::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  changed_.notify_one();
}

void MainThread::post_delayed(Clock::duration delay, std::function<void()> fn) {
  const Clock::time_point due = deadline_after(delay);
  std::lock_guard lock(mutex_);
  timers_.emplace(std::make_pair(due, next_sequence_++), std::move(fn));
  changed_.notify_one();
}

void MainThread::quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  changed_.notify_one();
}

bool MainThread::is_current() const { return owner_.load(std::memory_order_relaxed) == current_tid(); }

void MainThread::move_due_timers_locked(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    queue_.push_back(std::move(timers_.extract(timers_.begin()).mapped()));
  }
}

void MainThread::run() {
  std::unique_lock lock(mutex_);
  if (running_) throw std::logic_error("MainThread::run is already running");
  running_ = true;
  owner_.store(current_tid(), std::memory_order_relaxed);
  while (!quit_) {
    move_due_timers_locked(Clock::now());
    if (!queue_.empty()) {
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_closure(fn);
      fn = nullptr;  // captures may post again: release them without the lock
      lock.lock();
      continue;
    }
    if (timers_.empty() || timers_.begin()->first.first == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, timers_.begin()->first.first);
    }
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

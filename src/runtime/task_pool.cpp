#include "runtime/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "logging/log.h"
#include "runtime/deadline.h"

namespace qv {
namespace {

// The pool whose task the current thread is running, for wait_idle().
thread_local const TaskPool* current_pool = nullptr;

void run_task(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& failure) {
    log::error(log::kRuntime, "tarefa em segundo plano falhou", {{"error", failure.what()}});
  } catch (...) {
    log::error(log::kRuntime, "tarefa em segundo plano falhou", {{"error", "exceção desconhecida"}});
  }
}

}  // namespace

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  std::thread last;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_available_.notify_all();
    state_changed_.wait(lock, [&] { return threads_.empty(); });
    last = std::move(last_exited_);
  }
  // Joining the last thread to exit joins them all: each joined its predecessor.
  if (last.joinable()) last.join();
}

void TaskPool::spawn(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // An idle thread takes the task; a thread started for it finds it by
    // itself.
    wake = idle_ > 0;
    // Every queued task needs an idle thread bound for it; otherwise a task
    // that waits for a later one could wait forever.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        start_thread_locked();
      } catch (const std::system_error& failure) {
        if (threads_.empty()) {
          queue_.pop_back();
          throw;
        }
        // Out of threads for now: a busy thread will pick the task up later.
        log::warn(log::kRuntime, "não foi possível iniciar uma thread do pool", {{"error", failure.what()}});
      }
    }
  }
  // Woken after the lock is let go, so the thread does not wake only to wait
  // for it.
  if (wake) work_available_.notify_one();
}

void TaskPool::start_thread_locked() {
  threads_.emplace_back();
  const ThreadList::iterator self = std::prev(threads_.end());
  try {
    *self = std::thread([this, self] { worker(self); });
  } catch (...) {
    threads_.erase(self);
    throw;
  }
}

void TaskPool::wait_idle() {
  const std::size_t own = current_pool == this ? 1 : 0;
  std::unique_lock lock(mutex_);
  state_changed_.wait(lock, [&] { return queue_.empty() && running_ == own; });
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskPool::worker(ThreadList::iterator self) {
  pthread_setname_np(pthread_self(), "qv-task");
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      // The wait is read every time so tests can shorten it on the fly.
      const auto deadline = deadline_after(kIdleRetire.get());
      ++idle_;
      const bool woken = work_available_.wait_until(lock, deadline, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle too long
    }
    if (queue_.empty()) break;  // stopping, and nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    run_task(task);
    task = nullptr;  // captures are released outside the lock too
    lock.lock();
    --running_;
    if (running_ <= 1 && queue_.empty()) state_changed_.notify_all();
  }

  // Leave the list, hand our handle on and join the thread that left before us.
  std::thread previous = std::exchange(last_exited_, std::move(*self));
  threads_.erase(self);
  if (threads_.empty()) state_changed_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

TaskPool& task_pool() {
  static TaskPool* const instance = new TaskPool();
  return *instance;
}

void run_spread(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& body) {
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable idle;
    // Helpers between their first claim and their last call.
    std::size_t busy = 0;
    std::exception_ptr failure;
  };
  const auto shared = std::make_shared<Shared>();
  // Each claim takes the next piece; the pieces are all taken by the time
  // the caller stops waiting, so a helper that starts later calls nothing.
  const auto take_pieces = [count, &body](Shared& state) {
    for (std::size_t piece = state.next.fetch_add(1); piece < count; piece = state.next.fetch_add(1)) {
      try {
        body(piece);
      } catch (...) {
        std::lock_guard lock(state.mutex);
        if (!state.failure) state.failure = std::current_exception();
      }
    }
  };
  helpers = std::min(helpers, count > 0 ? count - 1 : 0);
  for (std::size_t i = 0; i < helpers; ++i) {
    task_pool().spawn([shared, take_pieces] {
      {
        std::lock_guard lock(shared->mutex);
        ++shared->busy;
      }
      take_pieces(*shared);
      std::lock_guard lock(shared->mutex);
      if (--shared->busy == 0) shared->idle.notify_all();
    });
  }
  take_pieces(*shared);
  std::unique_lock lock(shared->mutex);
  shared->idle.wait(lock, [&] { return shared->busy == 0; });
  if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace qv

// The pool that runs detached tasks (asynchronous command bodies and other
// short-lived blocking work). Tasks block on libraries freely, so the pool
// grows a thread whenever a task would otherwise wait behind busy threads, up
// to a cap; threads left idle for a while retire.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "runtime/waits.h"

namespace qv {

class TaskPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;
  // How long an idle thread waits for work before it retires.
  static constexpr NamedWait kIdleRetire{"task_pool.idle_retire", std::chrono::seconds(10)};

  explicit TaskPool(std::size_t max_threads = kMaxThreads);
  // Runs every task already spawned, then joins all threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task` and starts a thread for it when no idle one can take it and
  // the cap allows; at the cap the task stays queued until a thread is free
  // (the caller does not wait). An exception escaping the task is logged and
  // the thread carries on.
  void spawn(std::function<void()> task);

  // Blocks until no task is queued or running. Called from inside one of this
  // pool's tasks, that task itself does not count.
  void wait_idle();

  // Threads alive (busy or idle).
  std::size_t thread_count() const;

 private:
  using ThreadList = std::list<std::thread>;

  void worker(ThreadList::iterator self);
  void start_thread_locked();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable work_available_;
  std::condition_variable state_changed_;  // idle for wait_idle, no threads for the destructor
  std::deque<std::function<void()>> queue_;
  ThreadList threads_;
  // The last thread to exit. Each exiting thread joins the one before it, so
  // at most one finished thread is ever left unjoined.
  std::thread last_exited_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// The process-wide pool. Never destroyed: tasks still blocked at exit must not
// hold up the process.
TaskPool& task_pool();

// Runs body(0) to body(count - 1), the calling thread taking its share and up
// to `helpers` tasks of the process-wide pool the rest, and returns once every
// call has ended. For CPU work of several milliseconds that splits into
// independent pieces. The first exception a call throws is thrown here, once
// the others have ended.
void run_spread(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& body);

}  // namespace qv

// The main thread's event loop. Synchronous commands and every window
// operation run there; other threads hand work to it with post() and, when
// they need the result, with call(). The loop can also watch descriptors
// itself, so that input it serves needs no thread to hand it over.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qv {

class MainThread {
 public:
  using Clock = std::chrono::steady_clock;

  // The constructing thread counts as this loop's thread until run() is
  // called from another one.
  MainThread();
  // Closures still queued are dropped without running (a call() waiting on
  // one gets std::future_error).
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Queues `fn` to run on the loop's thread, after everything posted before it.
  void post(std::function<void()> fn);
  // Queues `fn` once `delay` has passed.
  void post_delayed(Clock::duration delay, std::function<void()> fn);

  // Calls `on_ready` on the loop's thread whenever `fd` is readable, has
  // reached its end or failed, until unwatch(fd); a callback that does not
  // consume the end must unwatch, or it is called again at once. The loop
  // looks at its watched descriptors whenever it is idle and, while it is
  // busy, after the closures that were queued at its previous look, so
  // neither side starves the other. One callback per descriptor (a second
  // watch replaces the first). Callable from any thread.
  void watch_readable(int fd, std::function<void()> on_ready);
  // Stops watching `fd`; a callback already running finishes.
  void unwatch(int fd);

  // Runs posted closures on the calling thread, which becomes the loop's
  // thread, until quit(). Closures still queued then stay for the next run().
  // An exception escaping a closure is logged and the loop carries on.
  void run();
  // Makes run() return after the closure in progress; when run() is not
  // running, the next run() returns at once. Callable from any thread.
  void quit();

  // True on the loop's thread.
  bool is_current() const;

  // Runs `fn` on the loop's thread and returns its result (or rethrows its
  // exception) to the caller, blocking until the loop gets to it. On the
  // loop's thread itself it runs inline, so code that may already be on the
  // main thread cannot deadlock here.
  template <class F>
  std::invoke_result_t<std::decay_t<F>&> call(F&& fn);

 private:
  struct ProcessWide {};
  explicit MainThread(ProcessWide);
  friend MainThread& main_thread();

  void move_due_timers_locked(Clock::time_point now);
  // Wakes the loop if it sleeps in poll; the caller holds the mutex.
  void wake_locked();
  // Polls the wake-up descriptor and the watched ones (without waiting when
  // `busy`, else until the next timer), then runs the callbacks of the ready
  // ones. Called and returns with `lock` held.
  void poll_locked(std::unique_lock<std::mutex>& lock, bool busy);

  using Watch = std::shared_ptr<const std::function<void()>>;

  std::atomic<pid_t> owner_;
  // An eventfd, written when work arrives for a loop asleep in poll.
  int wake_fd_ = -1;
  std::mutex mutex_;
  bool sleeping_ = false;
  std::deque<std::function<void()>> queue_;
  std::map<int, Watch> watches_;
  // Keyed by deadline, then posting order for timers due at the same time.
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> timers_;
  std::uint64_t next_sequence_ = 0;
  bool running_ = false;
  bool quit_ = false;
};

// The process-wide loop, run by the application's main(). Never destroyed.
// Before its run() starts, the process's initial thread counts as its thread.
MainThread& main_thread();

void run_on_main(std::function<void()> fn);
bool is_main_thread();

template <class F>
std::invoke_result_t<std::decay_t<F>&> call_on_main(F&& fn) {
  return main_thread().call(std::forward<F>(fn));
}

template <class F>
std::invoke_result_t<std::decay_t<F>&> MainThread::call(F&& fn) {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  if (is_current()) return fn();
  // std::function needs a copyable closure, hence the shared task.
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(fn));
  std::future<Result> result = task->get_future();
  post([task] { (*task)(); });
  return result.get();
}

}  // namespace qv

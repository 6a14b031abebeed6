#include "runtime/timer.h"

#include <condition_variable>
#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "logging/log.h"
#include "runtime/deadline.h"
#include "runtime/named_thread.h"
#include "runtime/task_pool.h"

namespace qv {
namespace detail {

struct TimerState {
  using Key = std::pair<Timer::Clock::time_point, std::uint64_t>;

  std::mutex mutex;
  // Wakes the thread for an earlier deadline or the end, and cancellers
  // waiting for a running callback.
  std::condition_variable changed;
  // A callback that returns false is not run again; one-shot callbacks
  // always return false.
  struct Entry {
    Timer::Clock::time_point deadline;
    Timer::Clock::duration interval{};
    std::function<bool()> callback;
  };

  std::set<Key> queue;
  std::map<std::uint64_t, Entry> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  // The running callback's id once its handle cancelled it mid-run: a
  // repeating one is then not planned again.
  std::uint64_t cancelled_while_running = 0;
  // When the thread wakes by itself at the latest (max: not before it is
  // told). A deadline at or after it needs no wake-up: the thread looks at
  // the queue again by then. Limits that are set and dropped in quick
  // succession (one per statement) so cost no thread switch each.
  Timer::Clock::time_point wakes_by = Timer::Clock::time_point::max();
  std::thread::id thread_id;
  bool stopping = false;
  bool started = false;
  std::string thread_name;
  NamedThread thread;

  void run() {
    std::unique_lock lock(mutex);
    thread_id = std::this_thread::get_id();
    while (!stopping) {
      const Timer::Clock::time_point now = Timer::Clock::now();
      if (queue.empty()) {
        // A wake-up planned for a deadline since cancelled is kept: a new
        // deadline after it is then found without being announced.
        if (wakes_by != Timer::Clock::time_point::max() && now < wakes_by) {
          changed.wait_until(lock, wakes_by);
        } else {
          wakes_by = Timer::Clock::time_point::max();
          changed.wait(lock);
        }
        continue;
      }
      const Key first = *queue.begin();
      if (now < first.first) {
        wakes_by = first.first;
        changed.wait_until(lock, wakes_by);
        continue;
      }
      queue.erase(queue.begin());
      auto node = callbacks.extract(first.second);
      Entry entry = std::move(node.mapped());
      running_id = first.second;
      lock.unlock();
      bool again = false;
      try {
        again = entry.callback();
      } catch (const std::exception& failure) {
        log::error(log::kRuntime, "callback do temporizador falhou", {{"error", failure.what()}});
      } catch (...) {
        log::error(log::kRuntime, "callback do temporizador falhou", {{"error", "exceção desconhecida"}});
      }
      lock.lock();
      // A repeating callback goes back in line unless its handle cancelled
      // it while it ran.
      if (again && cancelled_while_running != first.second) {
        entry.deadline = deadline_after(entry.interval);
        queue.insert({entry.deadline, first.second});
        callbacks.emplace(first.second, std::move(entry));
      } else {
        // Its captures go before a canceller waiting for it is let go.
        lock.unlock();
        entry.callback = nullptr;
        lock.lock();
      }
      cancelled_while_running = 0;
      running_id = 0;
      changed.notify_all();
    }
  }
};

}  // namespace detail

TimerHandle::TimerHandle(TimerHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

TimerHandle::~TimerHandle() { cancel(); }

bool TimerHandle::cancel() {
  const std::uint64_t id = std::exchange(id_, 0);
  const std::shared_ptr<detail::TimerState> state = state_.lock();
  state_.reset();
  if (id == 0 || !state) return false;
  std::function<bool()> dropped;
  std::unique_lock lock(state->mutex);
  if (const auto it = state->callbacks.find(id); it != state->callbacks.end()) {
    state->queue.erase({it->second.deadline, id});
    dropped = std::move(it->second.callback);
    state->callbacks.erase(it);
    lock.unlock();
    // Destroyed outside the lock: its captures may schedule or cancel.
    return true;
  }
  if (state->running_id == id) state->cancelled_while_running = id;
  if (state->thread_id != std::this_thread::get_id()) {
    state->changed.wait(lock, [&] { return state->running_id != id; });
  }
  return false;
}

void TimerHandle::detach() {
  id_ = 0;
  state_.reset();
}

Timer::Timer(std::string thread_name) : state_(std::make_shared<detail::TimerState>()) {
  state_->thread_name = std::move(thread_name);
}

Timer::~Timer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  state_->thread.join();
  std::map<std::uint64_t, detail::TimerState::Entry> dropped;
  std::lock_guard lock(state_->mutex);
  dropped.swap(state_->callbacks);
  state_->queue.clear();
}

TimerHandle Timer::schedule(Clock::time_point deadline, std::function<void()> callback) {
  return add(deadline, Clock::duration::zero(), [callback = std::move(callback)] {
    callback();
    return false;
  });
}

TimerHandle Timer::schedule_every(Clock::duration interval, std::function<bool()> callback) {
  // A zero interval would spin the thread.
  interval = std::max<Clock::duration>(interval, std::chrono::milliseconds(1));
  return add(deadline_after(interval), interval, std::move(callback));
}

TimerHandle Timer::add(Clock::time_point deadline, Clock::duration interval, std::function<bool()> callback) {
  std::lock_guard lock(state_->mutex);
  if (!state_->started) {
    state_->started = true;
    state_->thread = NamedThread(state_->thread_name, [state = state_] { state->run(); });
  }
  const std::uint64_t id = state_->next_id++;
  state_->queue.insert({deadline, id});
  state_->callbacks.emplace(id, detail::TimerState::Entry{deadline, interval, std::move(callback)});
  if (deadline < state_->wakes_by) {
    state_->wakes_by = deadline;
    state_->changed.notify_all();
  }
  return TimerHandle(state_, id);
}

Timer& timer() {
  static Timer* instance = new Timer("timer");
  return *instance;
}

TimeLimit::TimeLimit(const CancellationToken& stop, std::chrono::milliseconds limit, CancelOn where)
    : passed_(std::make_shared<std::atomic<bool>>(false)),
      deadline_(timer().schedule(deadline_after(limit), [passed = passed_, stop, where] {
        passed->store(true);
        if (where == CancelOn::TaskPool) {
          task_pool().spawn([stop] { stop.cancel(); });
        } else {
          stop.cancel();
        }
      })) {}

bool TimeLimit::finish() {
  deadline_.cancel();
  return passed();
}

}  // namespace qv

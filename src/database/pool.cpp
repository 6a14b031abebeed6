#include "database/pool.h"

#include <pthread.h>

#include <algorithm>

#include "logging/log.h"
#include "runtime/deadline.h"
#include "runtime/oneshot.h"
#include "runtime/task_pool.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms(Clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// ---- lease ------------------------------------------------------------------------

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    created_ = other.created_;
    close_on_release_ = other.close_on_release_;
    session_unchanged_ = other.session_unchanged_;
  }
  return *this;
}

void PooledConnection::release() {
  if (!connection_) return;
  std::shared_ptr<EnginePool> pool = std::move(pool_);
  pool->give_back(std::move(connection_), created_, close_on_release_, session_unchanged_);
}

// ---- pool -------------------------------------------------------------------------

std::shared_ptr<EnginePool> EnginePool::create(DbEngine engine, DbPoolOptions options,
                                               std::unique_ptr<DbConnector> connector) {
  std::shared_ptr<EnginePool> pool(new EnginePool(engine, std::move(options), std::move(connector)));
  pool->upkeep_thread_ = NamedThread("qv-db-pool", [raw = pool.get()] { raw->upkeep(); });
  return pool;
}

EnginePool::EnginePool(DbEngine engine, DbPoolOptions options, std::unique_ptr<DbConnector> connector)
    : engine_(engine), options_(std::move(options)), connector_(std::move(connector)) {}

EnginePool::~EnginePool() { close(); }

std::size_t EnginePool::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t EnginePool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t EnginePool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool EnginePool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool EnginePool::expired(const Entry& entry, Clock::time_point now) const {
  return now - entry.created >= options_.max_lifetime.get();
}

void EnginePool::let_next_waiter_open() {
  if (waiters_.empty() || size_ >= options_.max_connections || closed_) return;
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->may_open = true;
  ++size_;
  changed_.notify_all();
}

void EnginePool::hand_over(Entry entry) {
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->handed = std::move(entry);
    changed_.notify_all();
    return;
  }
  entry.idle_since = Clock::now();
  idle_.push_back(std::move(entry));
  // Only a pool above its minimum has idle connections to retire; the upkeep
  // is not woken for every connection given back.
  if (size_ > options_.min_connections) upkeep_wake_.notify_one();
}

void EnginePool::forget_connection() {
  --size_;
  let_next_waiter_open();
  changed_.notify_all();
  upkeep_wake_.notify_one();
}

std::shared_ptr<DbDriverConnection> EnginePool::open_connection(DbDeadline deadline, const CancellationToken* cancel) {
  auto pause = kDbConnectRetryPause.get();
  const auto longest_pause = pause * 16;
  // Waits out one pause; false when the deadline (or a cancellation) comes
  // first.
  const auto wait_pause = [&] {
    if (deadline_after(pause) >= deadline) return false;
    const bool cancelled = cancel ? cancel->wait_for(pause) : stopping_.wait_for(pause);
    pause = std::min(pause * 2, longest_pause);
    return !cancelled;
  };
  for (;;) {
    std::shared_ptr<DbDriverConnection> connection;
    try {
      connection = connector_->connect(deadline, cancel);
    } catch (const DbError& failure) {
      if (!failure.retry_connect) throw;
      if (!wait_pause()) throw DbError(DbErrorCase::PoolTimedOut, "connections refused until the deadline");
      continue;
    }
    if (!options_.after_connect) return connection;
    try {
      options_.after_connect(*connection, deadline);
      return connection;
    } catch (const DbError& failure) {
      if (failure.cause == DbErrorCase::PoolTimedOut) throw;
      log::error(log::kDatabase, "falha ao preparar nova conexão do pool", {{"error", failure.detail}});
    }
    connection.reset();
    if (!wait_pause()) throw DbError(DbErrorCase::PoolTimedOut, "connection set-up failed until the deadline");
  }
}

std::optional<EnginePool::Entry> EnginePool::take_idle(std::vector<Entry>& retired) {
  const Clock::time_point now = Clock::now();
  while (!idle_.empty()) {
    Entry entry = std::move(idle_.back());
    idle_.pop_back();
    if (!expired(entry, now)) return entry;
    --size_;
    retired.push_back(std::move(entry));
    upkeep_wake_.notify_one();
  }
  return std::nullopt;
}

PooledConnection EnginePool::lend(Entry entry) {
  lent_[entry.connection.get()] = entry.connection;
  return PooledConnection(shared_from_this(), std::move(entry.connection), entry.created);
}

void EnginePool::open() {
  const Clock::time_point start = Clock::now();
  const DbDeadline deadline = start + options_.acquire_timeout.get();
  const std::size_t count = std::max<std::size_t>(options_.min_connections, 1);
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw DbError(DbErrorCase::PoolClosed, "pool closed");
    size_ += count;
  }
  // The minimum opens side by side; the first failure stops the others.
  CancellationToken give_up = stopping_.child();
  std::mutex failure_mutex;
  std::optional<DbError> first_failure;
  std::vector<std::shared_ptr<DbDriverConnection>> opened(count);
  const auto open_one = [&](std::size_t index) {
    try {
      opened[index] = open_connection(deadline, &give_up);
    } catch (const DbError& failure) {
      std::lock_guard lock(failure_mutex);
      if (!first_failure && !give_up.is_cancelled()) first_failure = failure;
      give_up.cancel();
    }
  };
  std::vector<OneShot<bool>::Future> others;
  for (std::size_t i = 1; i < count; ++i) {
    auto [promise, future] = OneShot<bool>::make();
    task_pool().spawn([&open_one, i, promise = promise] {
      open_one(i);
      promise.set(true);
    });
    others.push_back(std::move(future));
  }
  open_one(0);
  for (auto& other : others) other.wait();

  if (first_failure || give_up.is_cancelled()) {
    opened.clear();
    {
      std::lock_guard lock(mutex_);
      size_ -= count;
      changed_.notify_all();
    }
    if (first_failure) throw *first_failure;
    throw DbError(DbErrorCase::PoolClosed, "pool closed while opening");
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& connection : opened) hand_over(Entry{std::move(connection), Clock::now(), {}});
    opened_ = true;
    upkeep_wake_.notify_one();
  }
  acquire().release();
}

PooledConnection EnginePool::acquire(const CancellationToken* cancel) {
  const Clock::time_point start = Clock::now();
  const DbDeadline deadline = start + options_.acquire_timeout.get();
  // Registered before the lock is taken: a token cancelled already runs the
  // callback at once, on this thread.
  CancelRegistration wake;
  if (cancel) {
    wake = cancel->on_cancel([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
  }
  std::vector<Entry> retired;
  std::optional<Entry> found;
  bool may_open = false;
  {
    std::unique_lock lock(mutex_);
    if (closed_) throw DbError(DbErrorCase::PoolClosed, "pool closed");
    if (waiters_.empty()) {
      found = take_idle(retired);
      if (!found && size_ < options_.max_connections) {
        ++size_;
        may_open = true;
      }
    }
    if (!found && !may_open) {
      Waiter waiter;
      waiters_.push_back(&waiter);
      changed_.wait_until(lock, deadline, [&] {
        return waiter.handed || waiter.may_open || waiter.closed || (cancel && cancel->is_cancelled());
      });
      std::erase(waiters_, &waiter);
      if (waiter.handed) {
        found = std::move(waiter.handed);
      } else if (waiter.may_open) {
        may_open = true;
      } else if (waiter.closed) {
        throw DbError(DbErrorCase::PoolClosed, "pool closed");
      } else if (cancel && cancel->is_cancelled()) {
        throw DbError(DbErrorCase::Other, "cancelled while waiting for a connection");
      } else {
        throw DbError(DbErrorCase::PoolTimedOut, "no connection within the acquire time-out");
      }
    }
    if (!retired.empty()) let_next_waiter_open();
  }
  retired.clear();
  if (may_open) {
    try {
      found = Entry{open_connection(deadline, cancel), Clock::now(), {}};
    } catch (...) {
      std::lock_guard lock(mutex_);
      forget_connection();
      throw;
    }
  }
  const Clock::duration waited = Clock::now() - start;
  if (waited >= options_.slow_acquire.get()) {
    log::warn(log::kDatabase, "aquisição lenta de conexão do pool", {{"elapsedMs", whole_ms(waited)}});
  }
  std::unique_lock lock(mutex_);
  if (closed_) {
    // Closed meanwhile: the connection is not lent but closed.
    forget_connection();
    lock.unlock();
    found.reset();
    throw DbError(DbErrorCase::PoolClosed, "pool closed");
  }
  return lend(std::move(*found));
}

std::optional<PooledConnection> EnginePool::try_acquire_idle() {
  std::vector<Entry> retired;
  std::optional<PooledConnection> lease;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !waiters_.empty()) return std::nullopt;
    if (std::optional<Entry> entry = take_idle(retired)) lease = lend(std::move(*entry));
    if (!retired.empty()) let_next_waiter_open();
  }
  return lease;
}

void EnginePool::give_back(std::shared_ptr<DbDriverConnection> connection, Clock::time_point created, bool close,
                           bool session_unchanged) {
  // A connection rejoins the pool only idle, outside a transaction, in
  // autocommit, with its session as it was opened and without the large
  // buffers a huge row left behind; else it is rolled back or closed.
  // A broken connection is closed without waiting for its stop requests: a
  // server that stopped answering may never take them.
  bool reusable = !close && !connection->is_broken() &&
                  connection->settle_cancels(deadline_after(kDbCancelSettle.get())) && !connection->is_broken();
  const auto fit = [&] {
    return !connection->is_broken() && connection->transaction_state() == DbTransactionState::Idle &&
           connection->autocommit() && connection->session_intact() && !connection->holds_large_buffers() &&
           !expired({connection, created, {}}, Clock::now());
  };
  bool reset_ran = false;
  const auto reset = [&] {
    reset_ran = true;
    try {
      options_.before_reuse(*connection, deadline_after(kDbCancelSettle.get()));
    } catch (const DbError&) {
      reusable = false;
    }
  };
  const bool resets = reusable && options_.before_reuse && !session_unchanged;
  if (resets && options_.before_reuse_ends_transaction) {
    // The reset rolls back in its own round trip. A session that comes back
    // without its settings is closed, never repaired by the reset.
    reusable = connection->session_intact() && !connection->holds_large_buffers() &&
               !expired({connection, created, {}}, Clock::now());
    if (reusable) reset();
  } else {
    if (reusable && connection->transaction_state() != DbTransactionState::Idle) {
      try {
        connection->rollback();
      } catch (const DbError&) {
        reusable = false;
      }
    }
    reusable = reusable && fit();
    if (reusable && resets) reset();
  }
  reusable = reusable && fit();
  if (!reusable && !reset_ran && options_.before_reuse && !session_unchanged && !connection->is_broken() &&
      (!close || connection->settle_cancels(deadline_after(kDbCancelSettle.get())))) {
    // Closed, not lent again: the reset still lets go of what the session
    // holds now rather than whenever the server gets to the closed
    // connection. A reset that fails changes nothing here.
    try {
      options_.before_reuse(*connection, deadline_after(kDbCancelSettle.get()));
    } catch (const DbError&) {
    }
  }
  std::unique_lock lock(mutex_);
  lent_.erase(connection.get());
  if (reusable && !closed_) {
    hand_over(Entry{std::move(connection), created, {}});
    return;
  }
  forget_connection();
  lock.unlock();
  connection.reset();
}

void EnginePool::close() {
  std::deque<Entry> idle;
  std::vector<std::shared_ptr<DbDriverConnection>> lent;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    for (Waiter* waiter : waiters_) waiter->closed = true;
    waiters_.clear();
    for (const auto& [raw, weak] : lent_) {
      if (auto connection = weak.lock()) lent.push_back(std::move(connection));
    }
    changed_.notify_all();
    upkeep_wake_.notify_one();
  }
  stopping_.cancel();
  for (const auto& connection : lent) connection->cancel();
  lent.clear();
  const std::size_t closed_idle = idle.size();
  idle.clear();
  std::unique_lock lock(mutex_);
  size_ -= closed_idle;
  changed_.notify_all();
  if (upkeep_thread_.joinable() && !upkeep_thread_.is_this_thread()) {
    lock.unlock();
    upkeep_thread_.join();
    lock.lock();
  }
  if (!changed_.wait_for(lock, kDbCloseStopAnswer.get(), [&] { return size_ == 0; })) {
    // A server that does not answer the stop (silent, or a network gone)
    // keeps no caller of close waiting: their users give them back at once.
    for (const auto& [raw, weak] : lent_) {
      if (auto connection = weak.lock()) lent.push_back(std::move(connection));
    }
    lock.unlock();
    for (const auto& connection : lent) connection->abandon();
    lent.clear();
    lock.lock();
  }
  changed_.wait(lock, [&] { return size_ == 0; });
  lock.unlock();
  connector_->wipe_secrets();
}

void EnginePool::upkeep() {
  std::unique_lock lock(mutex_);
  Clock::time_point retry_open_at = Clock::now();
  while (!closed_) {
    const Clock::time_point now = Clock::now();
    // Idle connections past their lifetime go, and those past the idle
    // time-out while the pool holds more than its minimum.
    std::vector<Entry> retired;
    std::sort(idle_.begin(), idle_.end(),
              [](const Entry& a, const Entry& b) { return a.idle_since < b.idle_since; });
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool too_old = expired(*it, now);
      const bool idle_too_long = size_ > options_.min_connections && now - it->idle_since >= options_.idle_timeout.get();
      if (too_old || idle_too_long) {
        --size_;
        retired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (!retired.empty()) {
      let_next_waiter_open();
      changed_.notify_all();
      lock.unlock();
      retired.clear();
      lock.lock();
      continue;
    }
    // Below the minimum (connections broke or retired): open one more.
    if (opened_ && size_ < options_.min_connections && now >= retry_open_at) {
      ++size_;
      lock.unlock();
      std::shared_ptr<DbDriverConnection> connection;
      try {
        connection = open_connection(deadline_after(options_.acquire_timeout.get()), &stopping_);
      } catch (const DbError& failure) {
        log::warn(log::kDatabase, "não foi possível repor conexão do pool", {{"error", failure.detail}});
      }
      lock.lock();
      if (connection && !closed_) {
        hand_over(Entry{std::move(connection), Clock::now(), {}});
      } else {
        retry_open_at = deadline_after(kDbUpkeepRetry.get());
        forget_connection();
        if (connection) {
          lock.unlock();
          connection.reset();
          lock.lock();
        }
      }
      continue;
    }
    // Sleep until the next idle connection is due, or something changes.
    Clock::time_point wake = Clock::time_point::max();
    for (const Entry& entry : idle_) {
      wake = std::min(wake, entry.created + options_.max_lifetime.get());
      if (size_ > options_.min_connections) wake = std::min(wake, entry.idle_since + options_.idle_timeout.get());
    }
    if (opened_ && size_ < options_.min_connections) wake = std::min(wake, retry_open_at);
    if (wake == Clock::time_point::max()) {
      upkeep_wake_.wait(lock);
    } else {
      upkeep_wake_.wait_until(lock, wake);
    }
  }
}

}  // namespace qv

// Our own connection pool, one per connected profile and window: a bounded
// set of physical connections of one engine, lent out to one user at a time
// and taken back only in a clean state. Waiting users are served in arrival
// order; idle and old connections retire in the background; closing refuses
// new users at once, stops what lent connections are running and waits for
// them to come back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/driver.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "runtime/named_thread.h"

namespace qv {

inline constexpr NamedWait kDbAcquireTimeout{"db.pool.acquire_timeout", std::chrono::seconds(12)};
inline constexpr NamedWait kDbIdleTimeout{"db.pool.idle_timeout", std::chrono::seconds(300)};
inline constexpr NamedWait kDbSqliteIdleTimeout{"db.pool.sqlite_idle_timeout", std::chrono::seconds(600)};
inline constexpr NamedWait kDbMaxLifetime{"db.pool.max_lifetime", std::chrono::seconds(1800)};
inline constexpr NamedWait kDbSlowAcquire{"db.pool.slow_acquire", std::chrono::seconds(2)};
// The first pause before opening a connection again after a refusal; each
// further attempt waits twice as long, up to sixteen times this.
inline constexpr NamedWait kDbConnectRetryPause{"db.pool.connect_retry_pause", std::chrono::milliseconds(50)};
// How long a connection given back may wait for its stop requests to reach
// the server before it is closed instead of reused.
inline constexpr NamedWait kDbCancelSettle{"db.pool.cancel_settle", std::chrono::seconds(5)};
// How long closing the pool waits for the statements it stopped to answer
// the stop before it gives their connections up.
inline constexpr NamedWait kDbCloseStopAnswer{"db.pool.close_stop_answer", std::chrono::seconds(1)};
// How long the upkeep waits before it tries again to open the minimum.
inline constexpr NamedWait kDbUpkeepRetry{"db.pool.upkeep_retry", std::chrono::seconds(5)};

struct DbPoolOptions {
  std::size_t max_connections = 1;
  std::size_t min_connections = 1;
  NamedWait idle_timeout = kDbIdleTimeout;
  NamedWait max_lifetime = kDbMaxLifetime;
  NamedWait acquire_timeout = kDbAcquireTimeout;
  NamedWait slow_acquire = kDbSlowAcquire;
  // Runs on every new physical connection before its first use, finished by
  // the deadline; a failure (DbError) drops that connection and another
  // attempt follows.
  std::function<void(DbDriverConnection&, DbDeadline)> after_connect;
  // Runs on every connection given back that is fit to be lent again,
  // finished by the deadline; a failure (DbError) closes it instead. It
  // also runs on a connection the pool closes while it still answers: the
  // server lets go of what a session holds (a session lock) only some time
  // after the connection ends, and the caller must not go on before that.
  std::function<void(DbDriverConnection&, DbDeadline)> before_reuse;
  // before_reuse ends a transaction the connection comes back in itself, in
  // its own round trip (a session reset that rolls back): the pool's own
  // ROLLBACK is then not sent first.
  bool before_reuse_ends_transaction = false;
};

class EnginePool;

// A connection lent by a pool; it goes back when the lease ends.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { release(); }

  DbDriverConnection& operator*() const { return *connection_; }
  DbDriverConnection* operator->() const { return connection_.get(); }

  // The connection is closed instead of given back (its session changed).
  void mark_to_close() { close_on_release_ = true; }
  // Only statements that leave nothing on the session ran (a catalog read
  // of our own): the pool's before_reuse step is not needed.
  void mark_session_unchanged() { session_unchanged_ = true; }
  // Gives the connection back now.
  void release();

 private:
  friend class EnginePool;
  PooledConnection(std::shared_ptr<EnginePool> pool, std::shared_ptr<DbDriverConnection> connection,
                   std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), connection_(std::move(connection)), created_(created) {}

  std::shared_ptr<EnginePool> pool_;
  std::shared_ptr<DbDriverConnection> connection_;
  std::chrono::steady_clock::time_point created_;
  bool close_on_release_ = false;
  bool session_unchanged_ = false;
};

class EnginePool : public std::enable_shared_from_this<EnginePool> {
 public:
  static std::shared_ptr<EnginePool> create(DbEngine engine, DbPoolOptions options,
                                            std::unique_ptr<DbConnector> connector);
  ~EnginePool();
  EnginePool(const EnginePool&) = delete;
  EnginePool& operator=(const EnginePool&) = delete;

  DbEngine engine() const { return engine_; }

  // Opens the minimum of connections (side by side), then takes one out and
  // gives it back, all within the acquire time-out. Throws DbError.
  void open();
  // A connection, waiting in arrival order up to the acquire time-out and
  // opening a new one while the pool is below its maximum. Throws DbError:
  // PoolTimedOut, PoolClosed, or the failure of opening a connection.
  PooledConnection acquire(const CancellationToken* cancel = nullptr);
  // A connection that is idle at this moment while nobody waits; never
  // opens one and never waits. None when the pool is closed.
  std::optional<PooledConnection> try_acquire_idle();

  // Connections open (and being opened), and of those the idle ones.
  std::size_t size() const;
  std::size_t idle_count() const;
  // Acquisitions waiting for a connection.
  std::size_t waiting() const;
  bool is_closed() const;

  // Refuses every acquisition from now on (waiting ones fail at once), stops
  // the statements running on lent connections, closes the idle ones and
  // returns once every lent connection has come back and been closed; those
  // that have not come back within kDbCloseStopAnswer are given up (every
  // wait on their servers ends at once), whatever their servers do. Then
  // the password is wiped. Never fails.
  void close();

 private:
  struct Entry {
    std::shared_ptr<DbDriverConnection> connection;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };
  struct Waiter {
    std::optional<Entry> handed;
    bool may_open = false;
    bool closed = false;
  };

  EnginePool(DbEngine engine, DbPoolOptions options, std::unique_ptr<DbConnector> connector);

  friend class PooledConnection;
  void give_back(std::shared_ptr<DbDriverConnection> connection, std::chrono::steady_clock::time_point created,
                 bool close, bool session_unchanged = false);
  std::shared_ptr<DbDriverConnection> open_connection(DbDeadline deadline, const CancellationToken* cancel);
  PooledConnection lend(Entry entry);
  // Under mutex_: the most recently used idle connection that is not past
  // its lifetime; older ones move to `retired` (to be closed unlocked).
  std::optional<Entry> take_idle(std::vector<Entry>& retired);
  bool expired(const Entry& entry, std::chrono::steady_clock::time_point now) const;
  // Under mutex_: gives one waiter the right to open a connection when there
  // is room.
  void let_next_waiter_open();
  // Under mutex_: hands `entry` to the first waiter, or makes it idle.
  void hand_over(Entry entry);
  // Under mutex_: a connection of the pool is gone (closed or never opened).
  void forget_connection();
  void upkeep();

  const DbEngine engine_;
  const DbPoolOptions options_;
  const std::unique_ptr<DbConnector> connector_;

  mutable std::mutex mutex_;
  // Waiters, and close() waiting for the last connection.
  std::condition_variable changed_;
  // The upkeep thread, for what it acts on: a pool below or above its
  // minimum, the end of open(), close().
  std::condition_variable upkeep_wake_;
  std::deque<Entry> idle_;
  std::deque<Waiter*> waiters_;
  std::unordered_map<DbDriverConnection*, std::weak_ptr<DbDriverConnection>> lent_;
  std::size_t size_ = 0;
  bool closed_ = false;
  bool opened_ = false;  // the upkeep keeps the minimum only after open()
  CancellationToken stopping_;
  NamedThread upkeep_thread_;
};

// The shared handle every holder of a connection entry keeps.
using DbPool = std::shared_ptr<EnginePool>;

}  // namespace qv

// The metadata queue: turns in request order per connection key, held back
// while interactive work of the key is in flight, and marks that are lowered
// on every path.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "database/metadata_queue.h"
#include "performance/performance.h"

namespace qv {
namespace {

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The key's queue shows `waiting` requests lined up behind the turn: the
// order of requests is the order of the test's lines.
bool queued(DatabaseManager& manager, const DbConnectionKey& key, std::uint64_t waiting) {
  const std::shared_ptr<FifoRwLock> lock = get_keyed_async_lock(manager, key)->queue_lock;
  return eventually([&] { return lock->queue().waiting == waiting; });
}

// The key's queue has had `requests` requests in all and is free: the waiter
// that asked last found interactive work in flight and gave its turn back.
bool given_back(DatabaseManager& manager, const DbConnectionKey& key, std::uint64_t requests) {
  const std::shared_ptr<FifoRwLock> lock = get_keyed_async_lock(manager, key)->queue_lock;
  return eventually([&] {
    const FifoRwLock::Queue queue = lock->queue();
    return queue.requests == requests && queue.waiting == 0 && !queue.held;
  });
}

class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Takes a turn on another thread and logs `name` once it has it.
std::jthread take_turn_later(DatabaseManager& manager, const DbConnectionKey& key, EventLog& log, std::string name) {
  return std::jthread([&manager, key, &log, name] {
    MetadataTurn turn = wait_metadata_queue(manager, key);
    log.add(name);
  });
}

TEST(MetadataQueue, TurnsGoOneAtATimeInRequestOrderAndKeysDoNotWait) {
  auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const DbConnectionKey key = database_connection_key("main", "p");
  EventLog log;
  std::optional<MetadataTurn> first(wait_metadata_queue(*manager, key));
  std::vector<std::jthread> waiters;
  for (const char* name : {"second", "third", "fourth"}) {
    waiters.push_back(take_turn_later(*manager, key, log, name));
    EXPECT_TRUE(queued(*manager, key, waiters.size())) << name;
  }
  // The same profile in another window, and another profile, are other
  // queues: they run while this key's turn is held.
  take_turn_later(*manager, database_connection_key("workspace-1", "p"), log, "other window").join();
  take_turn_later(*manager, database_connection_key("main", "q"), log, "other profile").join();
  log.add("first done");
  first.reset();
  waiters.clear();  // joins
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"other window", "other profile", "first done", "second", "third", "fourth"}));
}

TEST(MetadataQueue, InteractiveWorkHoldsTurnsBackUntilTheLastMarkIsLowered) {
  auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const DbConnectionKey key = database_connection_key("main", "p");
  EventLog log;
  std::optional<InteractiveMark> page(raise_interactive_mark(*manager, key));
  std::optional<InteractiveMark> fetch(raise_interactive_mark(*manager, key));
  EXPECT_EQ(get_keyed_async_lock(*manager, key)->interactive_count.load(), 2u);
  std::jthread waiter = take_turn_later(*manager, key, log, "catalog");
  // It asks, finds the marks raised, gives its turn back and waits. Its wait
  // began before it gave the turn back, however late its thread started.
  EXPECT_TRUE(given_back(*manager, key, 1));
  const auto asked = std::chrono::steady_clock::now();
  log.add("page done");
  page.reset();  // wakes the waiter, which finds one mark still raised
  EXPECT_TRUE(given_back(*manager, key, 2));
  EXPECT_EQ(log.events(), std::vector<std::string>{"page done"});
  log.add("fetch done");
  const auto last_mark = std::chrono::steady_clock::now();
  fetch.reset();
  waiter.join();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"page done", "fetch done", "catalog"}));
  EXPECT_EQ(get_keyed_async_lock(*manager, key)->interactive_count.load(), 0u);

  bool recorded = false;
  for (const SpanStats& span : manager->performance->snapshot()) {
    if (span.span != "db.metadata.wait") continue;
    recorded = true;
    EXPECT_EQ(span.count, 1u);
    EXPECT_EQ(span.calls, 1u);
    // It waited from before it gave its turn back to after the last mark.
    EXPECT_GE(span.max_ms, std::chrono::duration_cast<std::chrono::milliseconds>(last_mark - asked).count());
  }
  EXPECT_TRUE(recorded);
}

TEST(MetadataQueue, MarkRaisedWhileATurnIsHeldDoesNotInterruptIt) {
  auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const DbConnectionKey key = database_connection_key("main", "p");
  MetadataTurn turn = wait_metadata_queue(*manager, key);
  InteractiveMark mark = raise_interactive_mark(*manager, key);
  // The marked work itself never waits for the queue; the turn holder goes on.
  mark.lower();
  mark.lower();  // once only
  EXPECT_EQ(get_keyed_async_lock(*manager, key)->interactive_count.load(), 0u);
}

TEST(MetadataQueue, EveryPathOfMarkedWorkLowersTheMark) {
  auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const DbConnectionKey key = database_connection_key("main", "p");
  const auto failing_work = [&] {
    InteractiveMark mark = raise_interactive_mark(*manager, key);
    throw std::runtime_error("statement failed");
  };
  EXPECT_THROW(failing_work(), std::runtime_error);
  {
    InteractiveMark moved_from = raise_interactive_mark(*manager, key);
    InteractiveMark owner(std::move(moved_from));
  }
  EXPECT_EQ(get_keyed_async_lock(*manager, key)->interactive_count.load(), 0u);
  // A catalog read runs at once on this thread (it would hang otherwise).
  MetadataTurn turn = wait_metadata_queue(*manager, key);
}

TEST(MetadataQueue, TurnOutlivesItsEntryAndTheKeyStartsAfresh) {
  auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
  const DbConnectionKey key = database_connection_key("main", "p");
  std::optional<MetadataTurn> old_turn(wait_metadata_queue(*manager, key));
  EventLog log;
  std::jthread queued_thread = take_turn_later(*manager, key, log, "queued on the old entry");
  EXPECT_TRUE(queued(*manager, key, 1));
  disconnect_database_profile(*manager, key);  // removes the key's entry
  // A new request gets a fresh entry and runs at once.
  { MetadataTurn fresh = wait_metadata_queue(*manager, key); }
  EXPECT_TRUE(log.events().empty());
  old_turn.reset();
  queued_thread.join();
  EXPECT_EQ(log.events(), std::vector<std::string>{"queued on the old entry"});
}

}  // namespace
}  // namespace qv

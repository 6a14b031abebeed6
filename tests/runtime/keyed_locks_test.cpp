#include "runtime/keyed_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(KeyedLocks, HoldersOfOneKeyTakeTurnsWhileOtherKeysGoOn) {
  KeyedLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        KeyedLocks::Held held = locks.lock("/srv/app/config.yml");
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  {
    // Another key is free while the savers run.
    KeyedLocks::Held other = locks.lock("/srv/app/other.yml");
    std::future<void> beside = std::async(std::launch::async, [&] { KeyedLocks::Held mine = locks.lock("/srv/b"); });
    beside.get();
  }
  for (std::thread& saver : savers) saver.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.live_keys(), 0u) << "no lock outlives its last holder";
}

TEST(KeyedLocks, OverlappingSetsInAnyOrderNeverDeadlock) {
  KeyedLocks locks;
  const std::vector<std::vector<std::string>> sets = {
      {"a", "b", "c"}, {"c", "b"}, {"b", "a", "a"}, {"c", "a"}, {"d"}, {"a", "d", "c", "b"}};
  std::vector<std::thread> writers;
  std::atomic<int> done{0};
  for (std::size_t i = 0; i < sets.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 300; ++round) KeyedLocks::Held held = locks.lock(sets[i]);
      ++done;
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(done.load(), static_cast<int>(sets.size()));
  EXPECT_EQ(locks.live_keys(), 0u);
}

TEST(KeyedLocks, AMovedHoldReleasesOnce) {
  KeyedLocks locks;
  std::optional<KeyedLocks::Held> kept;
  {
    KeyedLocks::Held first = locks.lock("k");
    kept.emplace(std::move(first));
  }
  EXPECT_EQ(locks.live_keys(), 1u) << "the moved-from hold released nothing";
  std::future<void> waiter = std::async(std::launch::async, [&] { KeyedLocks::Held next = locks.lock("k"); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  kept.reset();
  waiter.get();
  EXPECT_EQ(locks.live_keys(), 0u);
}

}  // namespace
}  // namespace qv

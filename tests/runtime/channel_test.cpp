#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "runtime/oneshot.h"
#include "test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(Channel, SenderBlocksWhileFullUntilAReceiverMakesRoom) {
  Channel<int> channel(2);
  ASSERT_TRUE(channel.send(1));
  ASSERT_TRUE(channel.send(2));
  EXPECT_EQ(channel.try_send(3), SendStatus::Full);

  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = channel.send(3); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "send returned while the channel was full";
  EXPECT_EQ(channel.recv(), 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(channel.recv(), 2);
  EXPECT_EQ(channel.recv(), 3);
}

TEST(Channel, TrySendLeavesTheValueWithTheCallerWhenRefused) {
  Channel<std::unique_ptr<int>> channel(1);
  auto first = std::make_unique<int>(1);
  EXPECT_EQ(channel.try_send(std::move(first)), SendStatus::Sent);
  auto second = std::make_unique<int>(2);
  EXPECT_EQ(channel.try_send(std::move(second)), SendStatus::Full);
  ASSERT_NE(second, nullptr);
  channel.close();
  EXPECT_EQ(channel.try_send(std::move(second)), SendStatus::Closed);
  EXPECT_NE(second, nullptr);
}

// A sender that waits for room keeps its place: room made while it waits
// is its, not a later try_send's.
TEST(Channel, TrySendNeverOvertakesABlockedSender) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.send(1));
  std::thread sender([&] { channel.send(2); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(channel.recv(), 1);
  EXPECT_EQ(channel.try_send(3), SendStatus::Full);
  // An overtaking value would come first here (and let the sender in).
  EXPECT_EQ(channel.recv(), 2);
  sender.join();
}

TEST(Channel, CloseDrainsQueuedValuesThenEndsAndWakesBlockedSides) {
  Channel<int> full(1);
  ASSERT_TRUE(full.send(1));
  std::atomic<int> blocked_send = -1;
  std::thread sender([&] { blocked_send = full.send(2) ? 1 : 0; });

  Channel<int> empty(1);
  std::atomic<bool> receiver_done{false};
  std::optional<int> blocked_recv = 123;
  std::thread receiver([&] {
    blocked_recv = empty.recv();
    receiver_done = true;
  });

  std::this_thread::sleep_for(10ms);
  full.close();
  empty.close();
  sender.join();
  receiver.join();
  EXPECT_EQ(blocked_send.load(), 0) << "a sender woken by close must report failure";
  EXPECT_EQ(blocked_recv, std::nullopt);

  EXPECT_EQ(full.recv(), 1) << "values sent before the close are still delivered";
  EXPECT_EQ(full.recv(), std::nullopt);
  EXPECT_EQ(full.recv_for(1h), std::nullopt);
  EXPECT_FALSE(full.send(3));
  EXPECT_TRUE(full.is_closed());
}

TEST(Channel, RecvForTimesOutWithoutClosing) {
  Channel<int> channel(4);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.recv_for(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(channel.is_closed());

  std::thread sender([&] {
    std::this_thread::sleep_for(5ms);
    channel.send(9);
  });
  EXPECT_EQ(channel.recv_for(10s), 9);
  sender.join();
}

TEST(Channel, ManyProducersAndConsumersDeliverEveryValueExactlyOnce) {
  Channel<int> channel(8);
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) channel.send(p * kEach + i);
    });
  }
  std::mutex received_mutex;
  std::multiset<int> received;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (std::optional<int> value = channel.recv()) {
        std::lock_guard lock(received_mutex);
        received.insert(*value);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  channel.close();
  for (auto& consumer : consumers) consumer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kProducers * kEach));
  int expected = 0;
  for (int value : received) EXPECT_EQ(value, expected++);
}

TEST(OneShot, DeliversTheValueSetOnAnotherThread) {
  auto [promise, future] = OneShot<std::string>::make();
  std::thread sender([promise = promise] {
    std::this_thread::sleep_for(5ms);
    promise.set("resposta");
  });
  EXPECT_EQ(future.wait(), "resposta");
  sender.join();
}

TEST(OneShot, SenderGoneWithoutValueMeansNoValueEver) {
  auto [promise, future] = OneShot<int>::make();
  std::optional<OneShot<int>::Promise> copy = promise;
  { auto drop = std::move(promise); }
  EXPECT_EQ(future.wait_for(10ms), std::nullopt);
  EXPECT_FALSE(future.sender_dropped()) << "a copy of the sender is still alive";

  std::thread dropper([&] {
    std::this_thread::sleep_for(5ms);
    copy.reset();
  });
  EXPECT_EQ(future.wait(), std::nullopt);
  EXPECT_TRUE(future.sender_dropped());
  dropper.join();
}

TEST(OneShot, SetsOnlyOnceAndAValueOutlivesItsSender) {
  auto [promise, future] = OneShot<int>::make();
  EXPECT_TRUE(promise.set(1));
  EXPECT_FALSE(promise.set(2));
  { auto drop = std::move(promise); }
  EXPECT_FALSE(future.sender_dropped());
  EXPECT_EQ(future.wait_for(0ms), 1);
}

}  // namespace
}  // namespace qv

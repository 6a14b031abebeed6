// Named threads: the kernel gets the first 15 bytes of the name, the handle
// keeps all of it, the creator keeps its own name, and the handle's end waits
// for the thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>

#include "runtime/named_thread.h"
#include "runtime/oneshot.h"

namespace qv {
namespace {

std::string own_kernel_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(NamedThread, KernelKeepsTheFirstFifteenBytes) {
  const struct {
    std::string name;
    std::string kernel;
  } cases[] = {
      {"db-script-execution", "db-script-execu"},
      {"db-transaction-tx-2025-", "db-transaction-"},
      {"short", "short"},
  };
  // Started from the main thread (whose name is the process's) and from
  // another: either way the creator keeps its own name.
  const auto start_each = [&] {
    const std::string creator = own_kernel_name();
    for (const auto& c : cases) {
      auto [promise, seen] = OneShot<std::string>::make();
      NamedThread thread(c.name, [promise] { promise.set(own_kernel_name()); });
      EXPECT_EQ(own_kernel_name(), creator) << c.name;
      EXPECT_EQ(thread.name(), c.name);
      EXPECT_EQ(seen.wait(), c.kernel);
    }
  };
  start_each();
  NamedThread("qv-creator", start_each);
}

TEST(NamedThread, TheHandleWaitsForItsThread) {
  std::atomic<bool> finished{false};
  {
    NamedThread thread("slow", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
  }
  EXPECT_TRUE(finished);

  // A thread that ends up owning its own handle is not joined by itself.
  auto holder = std::make_shared<NamedThread>();
  auto [promise, done] = OneShot<bool>::make();
  auto [go, started] = OneShot<bool>::make();
  auto gate = std::make_shared<OneShot<bool>::Future>(std::move(started));
  *holder = NamedThread("self", [holder, promise, gate]() mutable {
    gate->wait();
    holder.reset();
    promise.set(true);
  });
  go.set(true);
  holder.reset();
  EXPECT_EQ(done.wait(), true);
}

TEST(NamedThread, RunsOnTheStackSizeAskedFor) {
  const auto stack_size = [] {
    pthread_attr_t attributes;
    std::size_t bytes = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bytes;
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
    return bytes;
  };
  // Far from the usual default of 8 MiB, both ways.
  for (const std::size_t asked : {std::size_t{256} << 10, std::size_t{64} << 20}) {
    auto [promise, seen] = OneShot<std::size_t>::make();
    NamedThread thread("stacked", asked, [&, promise] { promise.set(stack_size()); });
    const std::size_t got = seen.wait().value_or(0);
    EXPECT_GE(got, asked);
    EXPECT_LT(got, asked + (std::size_t{1} << 20));
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
  }
  EXPECT_THROW(NamedThread("tiny", 1, [] {}), std::system_error) << "a stack below the minimum is refused";
}

}  // namespace
}  // namespace qv

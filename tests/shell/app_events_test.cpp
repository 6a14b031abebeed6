#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "app/application.h"
#include "json/json.h"
#include "platform/fake_host.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A host whose broadcasts stay inside the host until the test lets them go,
// and which remembers whether one reached it after it was told it is gone.
class HoldingHost : public FakeHost {
 public:
  bool emit_all(std::string_view event, const Json& payload) override {
    if (gone.load()) reached_after_gone = true;
    entered.count_down();
    release.wait();
    return FakeHost::emit_all(event, payload);
  }

  std::latch entered{1};
  std::latch release{1};
  std::atomic<bool> gone{false};
  std::atomic<bool> reached_after_gone{false};
};

TEST(AppEvents, TheApplicationsEndWaitsForSendsUnderWayAndLaterSendsDoNothing) {
  HoldingHost host;
  host.open_window("main");
  auto app = make_application(host);
  // What long-lived work keeps: the sinks, never the application itself.
  const BroadcastSink broadcast = app->broadcast_sink();
  const EncodedBroadcastSink encoded = app->encoded_broadcast_sink();
  const WindowEventSink to_window = app->event_sink();

  std::thread sender([&] { broadcast("area://changed", Json{{"n", 1}}); });
  host.entered.wait();
  std::atomic<bool> ended{false};
  std::thread closer([&] {
    app.reset();
    ended = true;
  });
  // The send is still inside the host: the application may not be gone yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended.load());
  host.release.count_down();
  closer.join();
  sender.join();
  EXPECT_TRUE(ended.load());
  host.gone = true;

  // Whatever comes now tells nobody and never reaches the host.
  const std::size_t recorded = host.events().size();
  broadcast("area://changed", Json{{"n", 2}});
  encoded("area://output", R"({"line":"x"})");
  to_window("main", "area://changed", Json{{"n", 3}});
  EXPECT_FALSE(host.reached_after_gone.load());
  EXPECT_EQ(host.events().size(), recorded);
  EXPECT_EQ(recorded, 1u);
}

TEST(AppEvents, SendsFromManyThreadsAllArriveWhileTheApplicationLives) {
  FakeHost host;
  host.open_window("main");
  auto app = make_application(host);
  const BroadcastSink broadcast = app->broadcast_sink();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) broadcast("area://changed", Json{{"t", t}, {"i", i}});
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(host.events().size(), 1000u);
  EXPECT_TRUE(app->emit_all("area://changed", Json::object()));
  EXPECT_TRUE(app->emit_to("main", "area://changed", Json::object()));
  EXPECT_FALSE(app->emit_to("nowhere", "area://changed", Json::object()));
}

}  // namespace
}  // namespace qv

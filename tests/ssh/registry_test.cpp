#include <gtest/gtest.h>

#include <atomic>

#include "errors/app_error.h"
#include "json/json.h"
#include "runtime/waits.h"
#include "ssh/session_registry.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// A terminal channel whose pump either honours Close or ignores it.
struct FakeTerminal {
  SshTerminalChannel channel;
  std::shared_ptr<std::atomic<bool>> saw_ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> saw_close = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);

  explicit FakeTerminal(bool obeys_close) {
    auto [ready, ready_future] = OneShot<std::monostate>::make();
    auto controls = std::make_shared<Channel<TerminalControl>>(kTerminalControlsUnbounded);
    channel.ready_signal = ready;
    channel.workspace_key = "ws";
    channel.control_queue = controls;
    auto shared_ready = std::make_shared<OneShot<std::monostate>::Future>(std::move(ready_future));
    channel.pump_task = TaskHandle::spawn("ssh-task", [=, saw_ready = saw_ready, saw_close = saw_close,
                                                       aborted = aborted](const CancellationToken& abort) {
      if (shared_ready->wait()) *saw_ready = true;
      while (!abort.is_cancelled()) {
        auto message = controls->recv_for(std::chrono::milliseconds(5));
        if (message && message->kind == TerminalControl::Kind::Close) {
          *saw_close = true;
          if (obeys_close) return;
        }
      }
      *aborted = true;
    });
  }
};

TEST(SshRegistry, StopTerminalChannelWaitsForThePumpThenAbortsIt) {
  override_wait("ssh.terminal.stop", std::chrono::milliseconds(100));
  FakeTerminal obedient(true);
  auto obedient_task = obedient.channel.pump_task;
  stop_terminal_channel(std::move(obedient.channel));
  EXPECT_TRUE(obedient_task.finished());
  EXPECT_TRUE(*obedient.saw_ready);
  EXPECT_TRUE(*obedient.saw_close);
  EXPECT_FALSE(*obedient.aborted);

  FakeTerminal stubborn(false);
  auto stubborn_task = stubborn.channel.pump_task;
  const auto started = std::chrono::steady_clock::now();
  stop_terminal_channel(std::move(stubborn.channel));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_TRUE(stubborn_task.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(*stubborn.saw_close);
  EXPECT_TRUE(*stubborn.aborted);
  clear_wait_overrides();
}

TEST(SshRegistry, TerminalControlsQueueInOrderUntilThePumpClosesThem) {
  EXPECT_FALSE(send_terminal_control(nullptr, TerminalControl::close())) << "a channel without a pump";
  auto controls = std::make_shared<Channel<TerminalControl>>(kTerminalControlsUnbounded);
  // Far more than any bounded queue would take without a reader.
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(send_terminal_control(controls, TerminalControl::input("ls\n")));
  EXPECT_TRUE(send_terminal_control(controls, TerminalControl::resize(80, 24)));
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(controls->try_recv()->bytes, "ls\n");
  EXPECT_EQ(controls->try_recv()->cols, 80u);
  EXPECT_FALSE(controls->try_recv());
  controls->close();
  EXPECT_FALSE(send_terminal_control(controls, TerminalControl::close()));
}

class RegistryWithEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ =
        create_ssh_session_registry(load_known_hosts_store(dir_.path()), std::make_shared<PerformanceRecorder>());
  }

  void add(const std::string& id, const std::string& window, const std::string& profile) {
    SshSessionEntry entry;
    entry.owner_window = window;
    entry.profile_id = profile;
    registry_->sessions->write([&](auto& entries) { entries.emplace(id, std::move(entry)); });
  }

  test::TempDir dir_;
  std::shared_ptr<SshSessionRegistry> registry_;
};

TEST_F(RegistryWithEntries, LookupsAndTheirRefusals) {
  EXPECT_THROW(session_sftp_client(*registry_, "s1"), AppError);
  EXPECT_FALSE(get_session_profile_id(*registry_, "s1"));
  add("s1", "main", "p1");
  try {
    require_window_session(*registry_, "s1", "workspace-1");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error, permission_denied_error("sessão de outra janela"));
  }
  try {
    require_window_session(*registry_, "s2", "main");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error, not_found_error("sessão"));
  }
  EXPECT_NO_THROW(require_window_session(*registry_, "s1", "main"));
  EXPECT_EQ(get_session_profile_id(*registry_, "s1"), "p1");
  // Without a live connection the session is not connected.
  EXPECT_FALSE(find_window_profile_session(*registry_, "main", "p1"));
  EXPECT_FALSE(find_connected_profile_session(*registry_, WindowProfileKey{"", "p1"}));
}

TEST_F(RegistryWithEntries, ClosingAWindowEndsOnlyItsSessionsAndTheirTerminals) {
  add("s1", "workspace-1", "p1");
  add("s2", "workspace-1", "p2");
  add("s3", "main", "p1");
  FakeTerminal terminal(false);
  auto pump = terminal.channel.pump_task;
  registry_->sessions->write([&](auto& entries) {
    entries.at("s1").channels.emplace("c1", std::move(terminal.channel));
    return 0;
  });
  std::vector<std::pair<std::string, Json>> emitted;
  const SshEventSink sink = [&](std::string_view window, std::string_view event, const Json& payload) {
    EXPECT_EQ(event, "ssh://status");
    emitted.emplace_back(std::string(window), payload);
  };
  close_window_ssh_sessions(*registry_, sink, "workspace-1");
  ASSERT_EQ(emitted.size(), 2u);
  for (const auto& [window, payload] : emitted) {
    EXPECT_EQ(window, "workspace-1");
    EXPECT_EQ(payload["status"], "disconnected");
  }
  // The pump is aborted at once, without waiting for it to obey Close.
  EXPECT_TRUE(pump.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(*terminal.aborted);
  EXPECT_FALSE(get_session_profile_id(*registry_, "s1"));
  EXPECT_EQ(get_session_profile_id(*registry_, "s3"), "p1");
  // A session already gone is skipped silently.
  EXPECT_FALSE(close_ssh_session(*registry_, sink, "s1"));
  EXPECT_EQ(emitted.size(), 2u);
}

}  // namespace
}  // namespace qv

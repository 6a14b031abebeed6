// Remote commands over the test sshd: output limits, statuses, the profile
// key, the timeout, cancellation and line streaming.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "errors/app_error.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
#include "ssh_exec/ssh_exec.h"
#include "sshd_session.h"
#include "support/services.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(OutputLines, CompleteLinesOnlyWithoutTheirEnds) {
  std::vector<std::string> lines;
  OutputLineConsumer consumer{{}, [&](std::string_view line) { lines.emplace_back(line); }};
  feed_output_lines(consumer, "a\nb");
  feed_output_lines(consumer, "c\n");
  feed_output_lines(consumer, "crlf\r\ntrailing  \t\nbad\xff\nrest");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "crlf", "trailing", "bad\xef\xbf\xbd"}));
  EXPECT_EQ(consumer.pending, "rest");
}

class SshExec : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    login_ = test::sshd_login();
    registry_ = create_ssh_session_registry(nullptr);
    client_ = test::register_sshd_session(*registry_, login_, "session", "profile", "main");
  }
  void TearDown() override {
    if (client_) client_->disconnect();
  }

  SshExecOutput run(const std::string& command, std::uint64_t timeout = 30, const std::string& key = "profile",
                    const std::string& window = "main") {
    return ssh_exec(*registry_, window, key, command, timeout);
  }

  test::SshdLogin login_;
  std::shared_ptr<SshSessionRegistry> registry_;
  std::shared_ptr<SshConnection> client_;
};

TEST_F(SshExec, StreamsStatusAndLimits) {
  const SshExecOutput plain = run("printf out; printf err >&2; exit 3");
  EXPECT_EQ(plain.stdout_text, "out");
  EXPECT_EQ(plain.stderr_text, "err");
  EXPECT_EQ(plain.exit_code, 3u);
  EXPECT_FALSE(plain.truncated);

  const SshExecOutput only_err = run("echo oops >&2; exit 1");
  EXPECT_EQ(only_err.stdout_text, "");
  EXPECT_EQ(only_err.stderr_text, "oops\n");
  EXPECT_EQ(only_err.exit_code, 1u);

  const SshExecOutput big = run("head -c 2097152 /dev/zero | tr '\\0' a; echo small >&2");
  EXPECT_EQ(big.stdout_text, std::string(kSshExecStreamLimit, 'a'));
  EXPECT_EQ(big.stderr_text, "small\n");
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.exit_code, 0u);

  // Output ending inside a multi-byte sequence ends in U+FFFD.
  EXPECT_EQ(run("printf 'ok\\303'").stdout_text, "ok\xef\xbf\xbd");
}

TEST_F(SshExec, ProfileKeyChoosesTheWindow) {
  const std::string refused = "Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA.";
  const struct {
    std::string key;
    std::string window;
    bool runs;
  } cases[] = {
      {"profile", "main", true},
      {"profile", "", true},
      {std::string("\0profile", 8), "workspace-1", true},
      {std::string("main\0profile", 12), "workspace-1", true},
      {"profile", "workspace-1", false},
      {std::string("workspace-1\0profile", 19), "main", false},
      {"other", "main", false},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(run("echo hi", 30, c.key, c.window).stdout_text, "hi\n");
      EXPECT_TRUE(c.runs) << c.window;
    } catch (const AppError& error) {
      EXPECT_FALSE(c.runs) << c.window;
      EXPECT_EQ(error.kind, AppErrorKind::Validation);
      EXPECT_EQ(error.message, refused);
    }
  }
}

TEST_F(SshExec, TimeoutGivesUpWithoutHoldingTheRegistry) {
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::this_thread::sleep_for(200ms);
    // A writer of the registry gets through while the command runs.
    const auto before = std::chrono::steady_clock::now();
    registry_->sessions->write([](auto&) { return 0; });
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  });
  try {
    run("sleep 10", 0);
    ADD_FAILURE() << "no timeout";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Timeout);
    EXPECT_EQ(error.message, "O servidor não respondeu a tempo.");
  }
  writer.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(SshExec, CancellableFormsStopOnTheToken) {
  SshChannel sleeping = client_->open_session_channel();
  sleeping.request_exec("sleep 10", true);
  CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  try {
    ssh_exec_cancellable(sleeping, cancel);
    ADD_FAILURE() << "not cancelled";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Canceled);
    EXPECT_EQ(error.message, "Pesquisa cancelada.");
    EXPECT_FALSE(error.suggestion);
  }
  canceller.join();

  SshChannel printing = client_->open_session_channel();
  printing.request_exec("printf 'l1\\nl2\\r\\n'; sleep 0.2; printf 'l3\\nrest'", true);
  std::vector<std::string> lines;
  Guarded<OutputLineConsumer> consumer("lock do consumidor envenenado",
                                       OutputLineConsumer{{}, [&](std::string_view l) { lines.emplace_back(l); }});
  const SshExecOutput output = ssh_exec_cancellable_lines(printing, CancellationToken(), consumer);
  EXPECT_EQ(lines, (std::vector<std::string>{"l1", "l2", "l3"}));
  EXPECT_EQ(consumer.lock()->pending, "rest");
  EXPECT_EQ(output.stdout_text, "l1\nl2\r\nl3\nrest");
  EXPECT_EQ(output.exit_code, 0u);
}

}  // namespace
}  // namespace qv

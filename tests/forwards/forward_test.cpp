// Local port forwards through the commands, carried by the test sshd to a
// TCP echo server of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "app_fixture.h"
#include "forwards/forward_registry.h"
#include "runtime/waits.h"
#include "ssh/connection.h"
#include "sshd_session.h"
#include "state/app_state.h"
#include "support/loopback.h"
#include "support/services.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Echoes everything back and closes once the client has closed its side.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::thread([client] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) ::send(client, buffer, n, MSG_NOSIGNAL);
        ::close(client);
      }).detach();
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int connect_to(std::uint16_t port) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return -1;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends `text`, half-closes, and reads until the other side closes.
std::string round_trip(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  ::close(fd);
  return answer;
}

class Forwards : public test::AppFixture {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    AppFixture::SetUp();
    login_ = test::sshd_login();
    clients_.push_back(test::register_sshd_session(sessions(), login_, "s-main", "profile", "main"));
  }
  void TearDown() override {
    if (app_ && app_->state && app_->state->get<ForwardRegistry>()) {
      for (const char* window : {"main", "workspace-1"})
        release_window_forwards(*app_->state->get<ForwardRegistry>(), window);
    }
    for (const auto& client : clients_) client->disconnect();
    task_pool().wait_idle();
    AppFixture::TearDown();
  }

  SshSessionRegistry& sessions() { return *app_->state->get<SshSessionRegistry>(); }
  Json start(std::uint16_t local_port, const std::string& host, std::uint16_t remote_port,
             const std::string& window = "main", const std::string& profile = "profile") {
    return call("forward_start",
                Json{{"profileId", profile}, {"localPort", local_port}, {"remoteHost", host}, {"remotePort", remote_port}},
                window)
        .value;
  }
  Json list(const std::string& window = "main", const std::string& profile = "profile") {
    return ok("forward_list", Json{{"profileId", profile}}, window);
  }

  test::SshdLogin login_;
  std::vector<std::shared_ptr<SshConnection>> clients_;
  EchoServer echo_;
};

TEST_F(Forwards, CarriesTrafficBothWaysWithHalfClose) {
  const Json forward = start(0, "  127.0.0.1 ", echo_.port());
  ASSERT_TRUE(forward.contains("forwardId")) << forward.dump();
  EXPECT_EQ(forward["forwardId"].get<std::string>().size(), 36u);
  EXPECT_EQ(forward["remoteHost"], "127.0.0.1");
  EXPECT_EQ(forward["profileId"], "profile");
  const auto port = forward["localPort"].get<std::uint16_t>();
  EXPECT_NE(port, 0);
  EXPECT_EQ(list(), Json::array({forward}));

  const std::string payload(300000, 'z');
  EXPECT_EQ(round_trip(connect_to(port), payload), payload);
  EXPECT_EQ(round_trip(connect_to(port), "second"), "second");

  const Json other = start(0, "127.0.0.1", echo_.port());
  EXPECT_NE(other["localPort"], forward["localPort"]);
  // Lists are per window.
  EXPECT_EQ(list("workspace-1"), Json::array());
}

TEST_F(Forwards, RefusalsOfStart) {
  const std::string bad_host = "O host remoto do túnel é inválido ou excede 255 caracteres.";
  const struct {
    std::string host;
    std::uint16_t remote_port;
    std::string window;
    std::string message;
  } cases[] = {
      {"   ", 80, "main", "Informe o host remoto do túnel."},
      {"a b", 80, "main", bad_host},
      {"a\tb", 80, "main", bad_host},
      {"a\u00a0b", 80, "main", bad_host},
      {"a\u0085b", 80, "main", bad_host},
      {std::string(256, 'h'), 80, "main", bad_host},
      {"db.internal", 0, "main", "Informe a porta remota do túnel."},
      {"db.internal", 80, "workspace-1", "Conecte o perfil SSH antes de abrir um túnel."},
  };
  for (const auto& c : cases) {
    const test::CallAnswer answer = call(
        "forward_start",
        Json{{"profileId", "profile"}, {"localPort", 0}, {"remoteHost", c.host}, {"remotePort", c.remote_port}},
        c.window);
    EXPECT_FALSE(answer.ok) << c.host;
    EXPECT_EQ(answer.value["kind"], "validation") << c.host;
    EXPECT_EQ(answer.value["message"], c.message) << c.host;
  }
  EXPECT_TRUE(start(0, std::string(255, 'h'), 80).contains("forwardId"));
  EXPECT_FALSE(call("forward_start",
                    Json{{"profileId", "profile"}, {"localPort", 70000}, {"remoteHost", "h"}, {"remotePort", 80}})
                   .ok);

  // A port already taken, with the system's text.
  const Json first = start(0, "127.0.0.1", echo_.port());
  const auto taken = first["localPort"].get<std::uint16_t>();
  const Json refusal = start(taken, "127.0.0.1", echo_.port());
  EXPECT_EQ(refusal["message"], "Não foi possível abrir a porta local " + std::to_string(taken) + ": Address already in use");
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(Forwards, StopBelongsToTheOwnerAndLeavesRunningTransfersAlone) {
  const Json forward = start(0, "127.0.0.1", echo_.port());
  const std::string id = forward["forwardId"];
  const auto port = forward["localPort"].get<std::uint16_t>();

  const test::CallAnswer foreign = call("forward_stop", Json{{"forwardId", id}}, "workspace-1");
  EXPECT_EQ(foreign.value["kind"], "permission_denied");
  EXPECT_EQ(foreign.value["message"], "Permissão negada ao acessar \"túnel de outra janela\".");
  EXPECT_EQ(list().size(), 1u);

  const int running = connect_to(port);
  ASSERT_GE(running, 0);
  ::send(running, "before ", 7, MSG_NOSIGNAL);
  char echoed[7];
  ASSERT_EQ(::recv(running, echoed, sizeof echoed, MSG_WAITALL), 7);
  EXPECT_TRUE(ok("forward_stop", Json{{"forwardId", id}}).is_null());
  EXPECT_LT(connect_to(port), 0) << "the port is still open";
  EXPECT_EQ(round_trip(running, "after"), "after");

  for (const std::string& unknown : {id, std::string("nope")}) {
    const test::CallAnswer again = call("forward_stop", Json{{"forwardId", unknown}});
    EXPECT_EQ(again.value["kind"], "not_found");
    EXPECT_EQ(again.value["message"], "\"túnel\" não foi encontrado.");
  }
}

TEST_F(Forwards, CapPerWindowAndProfile) {
  clients_.push_back(test::register_sshd_session(sessions(), login_, "s-side", "profile", "workspace-1"));
  clients_.push_back(test::register_sshd_session(sessions(), login_, "s-other", "other", "main"));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(start(0, "127.0.0.1", echo_.port()).contains("forwardId")) << i;
  EXPECT_EQ(start(0, "127.0.0.1", echo_.port())["message"],
            "Limite de túneis ativos atingido (32 por perfil e 128 no aplicativo).");
  EXPECT_TRUE(start(0, "127.0.0.1", echo_.port(), "workspace-1").contains("forwardId"));
  EXPECT_TRUE(start(0, "127.0.0.1", echo_.port(), "main", "other").contains("forwardId"));
}

TEST_F(Forwards, EndsWithItsSessionAndItsWindow) {
  override_wait(kForwardSessionCheck.name, 50ms);
  const Json forward = start(0, "127.0.0.1", echo_.port());
  const auto port = forward["localPort"].get<std::uint16_t>();

  // A refused direct-tcpip open closes that client only.
  const int refused = connect_to(port);
  EchoServer closed_target;
  const Json dead_end = start(0, "127.0.0.1", 1);
  const int dead_client = connect_to(dead_end["localPort"].get<std::uint16_t>());
  EXPECT_EQ(round_trip(dead_client, "x"), "");
  EXPECT_EQ(list().size(), 2u);
  ::close(refused);

  // The window's session goes away: the forward ends by itself.
  sessions().sessions->write([](auto& entries) { return entries.erase("s-main"); });
  EXPECT_TRUE(eventually([&] { return list().empty(); }));
  EXPECT_TRUE(eventually([&] { return connect_to(port) < 0; }));

  // Closing a window stops its forwards.
  clients_.push_back(test::register_sshd_session(sessions(), login_, "s-side", "profile", "workspace-1"));
  const Json side = start(0, "127.0.0.1", echo_.port(), "workspace-1");
  const auto side_port = side["localPort"].get<std::uint16_t>();
  on_main([&] { host_.close_window("workspace-1"); });
  EXPECT_TRUE(eventually([&] { return connect_to(side_port) < 0; }));
}

TEST_F(Forwards, DisconnectStopsTheWindowsForwardsOfThatProfileOnly) {
  // The listeners would only notice a lost session much later: a port that
  // closes was stopped by the disconnect.
  override_wait(kForwardSessionCheck.name, 1h);
  clients_.push_back(test::register_sshd_session(sessions(), login_, "s-side", "profile", "workspace-1"));
  const auto own = start(0, "127.0.0.1", echo_.port())["localPort"].get<std::uint16_t>();
  const auto other = start(0, "127.0.0.1", echo_.port(), "workspace-1")["localPort"].get<std::uint16_t>();

  ok("disconnect", Json{{"sessionId", "s-main"}}, "main");
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(eventually([&] { return connect_to(own) < 0; }));
  // The other window's forward through the same profile carries on.
  EXPECT_EQ(round_trip(connect_to(other), "still here"), "still here");
  EXPECT_EQ(list("workspace-1").size(), 1u);
}

}  // namespace
}  // namespace qv

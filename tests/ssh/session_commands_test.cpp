// The SSH session commands on the whole application (fake host, real sshd).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "performance/performance.h"
#include "place/handle.h"
#include "platform/fake_host.h"
#include "profiles/profile_store.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "sftp/errors.h"
#include "sftp/listing.h"
#include "shell/dispatcher.h"
#include "ssh/health.h"
#include "ssh/known_hosts.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "ssh_test_env.h"
#include "support/app_harness.h"
#include "support/services.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "text/uuid.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

using Answer = test::CallAnswer;

class SessionCommands : public ::testing::Test, public test::AppHarness {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    server_ = test::ssh_test_server();
    // A folder of the test user's own, made here rather than expected in
    // the home.
    folder_name_ = "qv-session-" + text::new_uuid_v4();
    std::filesystem::create_directory(std::filesystem::path(server_.home) / folder_name_);
    start_app(dir_.path(), {"main"});
  }

  void TearDown() override {
    // A writer lets every open(2) that waits on the FIFO go.
    if (!fifo_.empty()) {
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    clear_wait_overrides();
    if (!folder_name_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(server_.home) / folder_name_, ignored);
    }
    if (!app_ || !app_->state || !app_->state->get<SshSessionRegistry>()) return;
    // Checks still waiting for an answer are refused and sessions end before
    // the application goes, so that nothing outlives the fixture.
    auto& registry = *app_->state->get<SshSessionRegistry>();
    for (const auto& event : events("ssh://fingerprint")) {
      try {
        registry.pending_fingerprints->answer(event.payload["sessionId"], event.window, false);
      } catch (const AppError&) {
      }
    }
    for (const char* window : {"main", "workspace-1"}) close_window_ssh_sessions(registry, {}, window);
    task_pool().wait_idle();
    // What the application scheduled on the main loop (start-up work, the
    // refocus after a window closed) runs while the application still exists.
    run_main_loop_for(std::chrono::milliseconds(700));
  }

  static Json error_of(const AppError& error) { return to_json(error); }

  // A FIFO without a writer in the test's folder, whose opens the server's
  // processes wait on until the test ends.
  std::filesystem::path held_fifo() {
    fifo_ = std::filesystem::path(server_.home) / folder_name_ / "fifo";
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0666), 0);
    return fifo_;
  }

  ProfileStore& profiles() { return *app_->state->get<ProfileStore>(); }
  SshSessionRegistry& registry() { return *app_->state->get<SshSessionRegistry>(); }

  // An SSH profile of the test server logging in with the password.
  std::string profile(std::uint16_t port, std::function<void(ProfileInput&)> adjust = {}) {
    ProfileInput input;
    input.name = "teste";
    input.kind = ProfileKind::Ssh;
    input.host = server_.host;
    input.port = port;
    input.username = server_.user;
    input.auth_method = AuthMethod::Password;
    if (adjust) adjust(input);
    const Profile created = profiles().new_profile_record(input, false);
    set_profile_secret(profiles().credentials(), created.id, ProfileSecretKind::Password,
                       SecretString(server_.password));
    return created.id;
  }

  void trust_hosts() {
    save_known_host(*registry().known_hosts, server_.host, server_.port,
                    KnownHostEntry{"ssh-ed25519", server_.fingerprint});
    save_known_host(*registry().known_hosts, server_.host, server_.port_alt,
                    KnownHostEntry{"ssh-ed25519", server_.fingerprint_alt});
    save_known_host(*registry().known_hosts, server_.host, server_.port_no_sftp,
                    KnownHostEntry{"ssh-ed25519", server_.fingerprint});
  }

  // The statuses sent for one session, in order.
  std::vector<std::string> statuses(const std::string& session_id) {
    std::vector<std::string> found;
    for (const auto& event : events("ssh://status")) {
      if (event.payload["sessionId"] == session_id) found.push_back(event.payload["status"]);
    }
    return found;
  }

  // Waits until the n-th "ssh://fingerprint" event has arrived.
  Json fingerprint_event(std::size_t n = 1) {
    for (int i = 0; i < 1000; ++i) {
      const auto found = events("ssh://fingerprint");
      if (found.size() >= n) return found[n - 1].payload;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no ssh://fingerprint event";
    return Json();
  }

  test::SshTestServer server_;
  std::filesystem::path fifo_;
  std::string folder_name_;  // in the test user's home, removed afterwards
};

TEST_F(SessionCommands, FirstConnectionIsConfirmedThenReused) {
  const std::string id = profile(server_.port);
  auto connecting = start("connect", {{"profileId", id}});
  const Json asked = fingerprint_event();
  EXPECT_EQ(asked["fingerprint"], Json({{"keyType", "ssh-ed25519"},
                                        {"fingerprint", server_.fingerprint},
                                        {"host", server_.host},
                                        {"port", server_.port},
                                        {"isChanged", false}}));
  EXPECT_EQ(events("ssh://fingerprint")[0].window, "main");
  const std::string session_id = asked["sessionId"];
  EXPECT_EQ(statuses(session_id), std::vector<std::string>{"connecting"});
  EXPECT_EQ(ok("confirm_fingerprint", {{"sessionId", session_id}, {"accept", true}}), Json(nullptr));

  const Answer first = connecting.get();
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["sessionId"], session_id);
  EXPECT_TRUE(first.value["primaryChannelId"].is_null());
  EXPECT_EQ(first.value["initialPath"], server_.home);
  EXPECT_TRUE(first.value["remoteDirNotice"].is_null());
  EXPECT_EQ(first.value["performance"]["fingerprintConfirmationRequired"], true);
  EXPECT_EQ(first.value["performance"]["reused"], false);
  EXPECT_EQ(statuses(session_id), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(lookup_known_host(*registry().known_hosts, server_.host, server_.port)->fingerprint, server_.fingerprint);
  EXPECT_EQ(Json::parse(test::read_file(dir_ / "known_hosts.json"))
                [server_.host + ":" + std::to_string(server_.port)]["fingerprint"],
            server_.fingerprint);
  EXPECT_TRUE(profiles().get_profile(id).last_connected_at.has_value());

  // The same window and profile: the live session comes back, untouched.
  const std::size_t event_count = host_.events().size();
  const Json again = ok("connect", {{"profileId", id}});
  EXPECT_EQ(again["sessionId"], session_id);
  EXPECT_EQ(again["performance"]["reused"], true);
  for (const char* zero : {"dnsMs", "tcpMs", "handshakeMs", "authenticationMs", "sftpSetupMs", "initialPathMs"}) {
    EXPECT_EQ(again["performance"][zero], 0) << zero;
  }
  EXPECT_EQ(host_.events().size(), event_count);

  // Another window gets its own session, without being asked again.
  host_.open_window("workspace-1");
  const Json other = ok("connect", {{"profileId", id}}, "workspace-1");
  EXPECT_NE(other["sessionId"], session_id);
  EXPECT_EQ(other["performance"]["fingerprintConfirmationRequired"], false);
  EXPECT_EQ(events("ssh://fingerprint").size(), 1u);

  // The live session is looked for before the profile: it comes back even
  // once the profile is gone.
  profiles().remove_profile_record(id);
  EXPECT_EQ(ok("connect", {{"profileId", id}})["sessionId"], session_id);
  host_.open_window("workspace-2");
  EXPECT_EQ(call("connect", {{"profileId", id}}, "workspace-2").value, error_of(not_found_error("perfil")));
}

// Each request held past its limit by a FIFO that its server process keeps
// waiting on costs a channel that the server keeps too, up to its limit of
// sessions a connection (10, OpenSSH's default, on the SFTP-only port). Past
// it the session's SFTP goes on over a further connection: the user's next
// listing answers at once.
TEST_F(SessionCommands, HeldRequestsPastTheServersSessionLimitLeaveTheSessionUsable) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_SFTP_ONLY");
  const auto port = static_cast<std::uint16_t>(std::stoi(std::getenv("QV_TEST_SSH_PORT_SFTP_ONLY")));
  save_known_host(*registry().known_hosts, server_.host, port, KnownHostEntry{"ssh-ed25519", server_.fingerprint});
  const std::string session_id = ok("connect", {{"profileId", profile(port)}})["sessionId"];
  const auto client = registry().sessions->read([&](const auto& entries) { return entries.at(session_id).sftp; });
  const std::filesystem::path folder = std::filesystem::path(server_.home) / folder_name_;
  const std::filesystem::path fifo = held_fifo();
  constexpr int kHeld = 20;
  override_wait("sftp.request", std::chrono::milliseconds(300));
  for (int held = 0; held < kHeld; ++held) {
    try {
      (void)client->open(fifo.string(), kSftpRead);
      ADD_FAILURE() << "the FIFO opened";
    } catch (const SftpError& error) {
      ASSERT_EQ(error.kind, SftpError::Kind::Timeout) << "held request " << held << ": " << error.what();
    }
  }
  clear_wait_overrides();
  EXPECT_EQ(client->channels_given_up(), static_cast<std::uint64_t>(kHeld));
  const auto started = std::chrono::steady_clock::now();
  std::vector<SftpDirEntry> listed;
  try {
    listed = sftp_read_dir(*client, folder.string());
  } catch (const AppError& error) {
    ADD_FAILURE() << "the listing failed: " << error.message;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "fifo");
  EXPECT_EQ(ok("sftp_list_dir", {{"sessionId", session_id}, {"path", folder.string()}}).size(), 1u);
}

// The session's connection reaches the server through a relay; once its
// server's limit of sessions is taken by held requests, the relay carries
// the further connection to a server with another host key. That connection
// is refused before any login, and from then on every call of the session
// that needs a new channel answers that refusal, naming both keys, without
// a connection more, until the profile is connected anew.
TEST_F(SessionCommands, AFurtherConnectionThatMeetsAnotherHostKeyIsRefusedForTheSession) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT_SFTP_ONLY");
  test::TcpRelay relay(static_cast<std::uint16_t>(std::stoi(std::getenv("QV_TEST_SSH_PORT_SFTP_ONLY"))));
  save_known_host(*registry().known_hosts, server_.host, relay.port(),
                  KnownHostEntry{"ssh-ed25519", server_.fingerprint});
  const std::string session_id = ok("connect", {{"profileId", profile(relay.port())}})["sessionId"];
  const auto client = registry().sessions->read([&](const auto& entries) { return entries.at(session_id).sftp; });
  const std::filesystem::path folder = std::filesystem::path(server_.home) / folder_name_;
  const std::filesystem::path fifo = held_fifo();
  relay.retarget(server_.port_alt);
  AppError refusal = fingerprint_changed_error();
  refusal.message += " A sessão confirmou " + server_.fingerprint + " e uma nova conexão ao mesmo servidor recebeu " +
                     server_.fingerprint_alt + ".";
  override_wait("sftp.request", std::chrono::milliseconds(300));
  bool refused = false;
  for (int held = 0; held < 30 && !refused; ++held) {
    try {
      (void)client->open(fifo.string(), kSftpRead);
      ADD_FAILURE() << "the FIFO opened";
    } catch (const SftpError& error) {
      ASSERT_EQ(error.kind, SftpError::Kind::Timeout) << "held request " << held << ": " << error.what();
    } catch (const AppError& error) {
      EXPECT_EQ(error_of(error), error_of(refusal));
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "no further connection was needed";
  clear_wait_overrides();
  const int connections = relay.accepted();
  EXPECT_EQ(connections, 2);
  for (int i = 0; i < 20; ++i) {
    const Answer listed = call("sftp_list_dir", {{"sessionId", session_id}, {"path", folder.string()}});
    EXPECT_FALSE(listed.ok);
    EXPECT_EQ(listed.value, error_of(refusal)) << "call " << i;
  }
  const Answer read = call("sftp_read_file", {{"sessionId", session_id}, {"path", (folder / "x").string()}});
  EXPECT_EQ(read.value, error_of(refusal));
  EXPECT_EQ(relay.accepted(), connections);
}

// A server that stops answering: the session's listings answer the time-out
// message, as its reads do, whether the request or a new channel waited.
TEST_F(SessionCommands, ASilentServersCallsAnswerTheTimeOut) {
  test::TcpRelay relay(server_.port);
  save_known_host(*registry().known_hosts, server_.host, relay.port(),
                  KnownHostEntry{"ssh-ed25519", server_.fingerprint});
  const std::string session_id = ok("connect", {{"profileId", profile(relay.port())}})["sessionId"];
  const std::string folder = (std::filesystem::path(server_.home) / folder_name_).string();
  const std::string file = folder + "/a.txt";
  test::write_file(file, "a");
  override_wait("sftp.request", std::chrono::milliseconds(300));
  override_wait("ssh.connect.sftp", std::chrono::milliseconds(300));
  relay.stall();
  struct Step {
    const char* command;
    std::string path;
  };
  for (const Step& step : {Step{"sftp_list_dir", folder}, Step{"sftp_read_file", file}, Step{"sftp_list_dir", folder}}) {
    const auto started = std::chrono::steady_clock::now();
    const Answer answer = call(step.command, {{"sessionId", session_id}, {"path", step.path}});
    EXPECT_FALSE(answer.ok) << step.command;
    EXPECT_EQ(answer.value, error_of(sftp_held_error(step.path))) << step.command;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << step.command;
  }
  relay.resume();
}

TEST_F(SessionCommands, RefusedAndChangedHostKeys) {
  // The alternative port's entry holds the main port's key: a changed key.
  save_known_host(*registry().known_hosts, server_.host, server_.port_alt,
                  KnownHostEntry{"ssh-ed25519", server_.fingerprint});
  struct Case {
    std::uint16_t port;
    bool changed;
    AppError expected;
  };
  std::size_t asked = 0;
  for (const Case& c : {Case{server_.port, false, fingerprint_rejected_error()},
                        Case{server_.port_alt, true, fingerprint_changed_error()}}) {
    const std::string before = test::read_file(dir_ / "known_hosts.json");
    auto connecting = start("connect", {{"profileId", profile(c.port)}});
    const Json event = fingerprint_event(++asked);
    EXPECT_EQ(event["fingerprint"]["isChanged"], c.changed);
    ok("confirm_fingerprint", {{"sessionId", event["sessionId"]}, {"accept", false}});
    const Answer answer = connecting.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, error_of(c.expected));
    EXPECT_EQ(statuses(event["sessionId"]), (std::vector<std::string>{"connecting", "error"}));
    EXPECT_EQ(test::read_file(dir_ / "known_hosts.json"), before);
  }

  // Accepting the changed key, from the right window only, replaces the entry.
  host_.open_window("workspace-1");
  auto connecting = start("connect", {{"profileId", profile(server_.port_alt)}});
  const Json event = fingerprint_event(++asked);
  const Answer foreign =
      call("confirm_fingerprint", {{"sessionId", event["sessionId"]}, {"accept", true}}, "workspace-1");
  EXPECT_EQ(foreign.value, error_of(permission_denied_error("confirmação de fingerprint desta janela")));
  ok("confirm_fingerprint", {{"sessionId", event["sessionId"]}, {"accept", true}});
  EXPECT_TRUE(connecting.get().ok);
  EXPECT_EQ(lookup_known_host(*registry().known_hosts, server_.host, server_.port_alt)->fingerprint,
            server_.fingerprint_alt);
  EXPECT_EQ(call("confirm_fingerprint", {{"sessionId", event["sessionId"]}, {"accept", true}}).value,
            error_of(not_found_error("confirmação de fingerprint pendente")));
}

TEST_F(SessionCommands, TheUsersTimeToAnswerIsNotTheServers) {
  // The handshake limit runs out while the question waits: the connect still
  // waits for the answer, within the question's own limit.
  override_wait("ssh.connect.handshake", std::chrono::seconds(1));
  override_wait("ssh.host_key_confirmation", std::chrono::seconds(3));
  const auto started = std::chrono::steady_clock::now();
  auto connecting = start("connect", {{"profileId", profile(server_.port)}});
  const Json event = fingerprint_event();
  std::this_thread::sleep_until(started + std::chrono::milliseconds(1500));
  ok("confirm_fingerprint", {{"sessionId", event["sessionId"]}, {"accept", true}});
  const Answer late_yes = connecting.get();
  ASSERT_TRUE(late_yes.ok) << late_yes.value.dump();
  EXPECT_EQ(late_yes.value["performance"]["fingerprintConfirmationRequired"], true);
  EXPECT_EQ(lookup_known_host(*registry().known_hosts, server_.host, server_.port)->fingerprint, server_.fingerprint);

  // Left unanswered, the key counts as refused: the connect ends when the
  // question does, and names the refusal rather than a silent server.
  const auto asking = std::chrono::steady_clock::now();
  const Answer unanswered = call("connect", {{"profileId", profile(server_.port_alt)}});
  EXPECT_EQ(unanswered.value, error_of(fingerprint_rejected_error()));
  EXPECT_GE(std::chrono::steady_clock::now() - asking, std::chrono::seconds(3));
  EXPECT_FALSE(lookup_known_host(*registry().known_hosts, server_.host, server_.port_alt));
  EXPECT_EQ(events("ssh://fingerprint").size(), 2u);
}

TEST_F(SessionCommands, ProfileAndTransportFailures) {
  trust_hosts();
  test::TestListener dropping;  // accepts and hangs up mid-handshake
  test::TestListener silent;    // accepts and never speaks
  std::uint16_t refused_port;
  {
    test::TestListener closed;
    refused_port = closed.port();
  }
  test::BlackHole unanswered;  // never completes the TCP handshake
  std::thread dropper([&] { ::close(dropping.accept_one()); });
  int silent_peer = -1;
  std::thread listener([&] { silent_peer = silent.accept_one(); });
  const std::string jump_elsewhere = profile(server_.port);
  host_.open_window("workspace-1");
  ok("connect", {{"profileId", jump_elsewhere}}, "workspace-1");

  struct Case {
    const char* name;
    std::function<void(ProfileInput&)> adjust;
    AppError expected;
    // Only the cases that wait out a limit get shortened ones; the others
    // talk to the real server, which a busy machine may make slow.
    bool short_limits = false;
  };
  const std::vector<Case> cases = {
      {"sem host", [](ProfileInput& p) { p.host = ""; }, validation_error("Perfil sem host configurado.")},
      {"sem porta", [](ProfileInput& p) { p.port = std::nullopt; }, validation_error("Perfil sem porta configurada.")},
      {"porta zero", [](ProfileInput& p) { p.port = 0; }, validation_error("Perfil sem porta configurada.")},
      {"jump de outra janela", [&](ProfileInput& p) { p.ssh_proxy_profile_id = jump_elsewhere; },
       validation_error("Conecte o perfil ProxyJump antes de abrir o destino.")},
      {"porta recusada", [&](ProfileInput& p) { p.port = refused_port; }, connection_refused_error()},
      {"host inexistente", [](ProfileInput& p) { p.host = "nao-existe.invalid"; },
       host_not_found_error("nao-existe.invalid")},
      {"queda no handshake", [&](ProfileInput& p) { p.port = dropping.port(); }, connection_interrupted_error()},
      {"servidor mudo", [&](ProfileInput& p) { p.port = silent.port(); }, timeout_error(), true},
      {"TCP sem resposta", [&](ProfileInput& p) { p.port = unanswered.port(); }, timeout_error(), true},
      {"servidor sem SFTP", [&](ProfileInput& p) { p.port = server_.port_no_sftp; }, internal_error("sem sftp")},
      {"senha errada", [&](ProfileInput& p) { p.username = server_.user; }, auth_failed_error()},
      {"sem usuário", [](ProfileInput& p) { p.username = ""; }, validation_error("Perfil sem usuário configurado.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_wait_overrides();
    if (c.short_limits) {
      override_wait("ssh.connect.handshake", std::chrono::milliseconds(500));
      override_wait("ssh.connect.tcp", std::chrono::milliseconds(500));
    }
    const std::string id = profile(server_.port, c.adjust);
    if (std::string(c.name) == "senha errada") {
      set_profile_secret(profiles().credentials(), id, ProfileSecretKind::Password, SecretString("errada"));
    }
    const auto started = std::chrono::steady_clock::now();
    const Answer answer = call("connect", {{"profileId", id}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(answer.value, error_of(c.expected));
    const auto status_events = events("ssh://status");
    ASSERT_FALSE(status_events.empty());
    const std::string session_id = status_events.back().payload["sessionId"];
    EXPECT_EQ(statuses(session_id), (std::vector<std::string>{"connecting", "error"}));
  }

  // A profile that names itself as its jump host.
  const std::string self = profile(server_.port);
  ProfileInput input;
  input.name = "self";
  input.host = server_.host;
  input.port = server_.port;
  input.username = server_.user;
  input.ssh_proxy_profile_id = self;
  profiles().update_profile_record(self, input, false);
  EXPECT_EQ(call("connect", {{"profileId", self}}).value,
            error_of(validation_error("Um perfil SSH não pode usar a si mesmo como ProxyJump.")));

  // An unknown profile fails before any event.
  const std::size_t count = host_.events().size();
  EXPECT_EQ(call("connect", {{"profileId", "nenhum"}}).value, error_of(not_found_error("perfil")));
  EXPECT_EQ(host_.events().size(), count);
  dropper.join();
  listener.join();
  if (silent_peer >= 0) ::close(silent_peer);
}

TEST_F(SessionCommands, ProxyJumpGoesThroughTheJumpSession) {
  // Only the jump host is known: the target's key, reached through it, is
  // checked like any other.
  save_known_host(*registry().known_hosts, server_.host, server_.port,
                  KnownHostEntry{"ssh-ed25519", server_.fingerprint});
  const std::string jump = profile(server_.port);
  const std::string target = profile(server_.port_alt, [&](ProfileInput& p) { p.ssh_proxy_profile_id = jump; });
  const Json jumped_before = call("connect", {{"profileId", target}}).value;
  EXPECT_EQ(jumped_before, error_of(validation_error("Conecte o perfil ProxyJump antes de abrir o destino.")));

  ok("connect", {{"profileId", jump}});
  EXPECT_TRUE(events("ssh://fingerprint").empty());
  auto refused = start("connect", {{"profileId", target}});
  const Json asked = fingerprint_event(1);
  EXPECT_EQ(asked["fingerprint"]["fingerprint"], server_.fingerprint_alt);
  EXPECT_EQ(asked["fingerprint"]["port"], server_.port_alt);
  ok("confirm_fingerprint", {{"sessionId", asked["sessionId"]}, {"accept", false}});
  EXPECT_EQ(refused.get().value, error_of(fingerprint_rejected_error()));
  EXPECT_FALSE(lookup_known_host(*registry().known_hosts, server_.host, server_.port_alt));

  auto accepted = start("connect", {{"profileId", target}});
  ok("confirm_fingerprint", {{"sessionId", fingerprint_event(2)["sessionId"]}, {"accept", true}});
  ASSERT_TRUE(accepted.get().ok);
  EXPECT_EQ(lookup_known_host(*registry().known_hosts, server_.host, server_.port_alt)->fingerprint,
            server_.fingerprint_alt);
  ok("disconnect", {{"sessionId", find_window_profile_session(registry(), "main", target).value()}});

  app_->state->get<PerformanceRecorder>()->reset();
  const Json through = ok("connect", {{"profileId", target}});
  EXPECT_EQ(through["performance"]["fingerprintConfirmationRequired"], false);
  EXPECT_EQ(through["performance"]["dnsMs"], 0);
  EXPECT_EQ(through["initialPath"], server_.home);
  const auto spans = app_->state->get<PerformanceRecorder>()->snapshot();
  const auto dns = std::find_if(spans.begin(), spans.end(), [](const SpanStats& s) { return s.span == "connection.dns"; });
  ASSERT_NE(dns, spans.end());
  EXPECT_EQ(dns->max_ms, 0u);
  // The target session works over the relayed stream.
  EXPECT_TRUE(call("ssh_health_probe", {{"sessionId", through["sessionId"]}}).ok);
}

TEST_F(SessionCommands, RemoteDirChoosesTheInitialFolder) {
  trust_hosts();
  struct Case {
    std::optional<std::string> remote_dir;
    std::string expected_path;
    bool notice;
  };
  const std::vector<Case> cases = {
      {std::nullopt, server_.home, false},
      {folder_name_, server_.home + "/" + folder_name_, false},
      {"/tmp/", "/tmp", false},
      {"/nao/existe", server_.home, true},
      {server_.home + "/locked/dentro", server_.home, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote_dir.value_or("(nenhum)"));
    const std::string id = profile(server_.port, [&](ProfileInput& p) { p.remote_dir = c.remote_dir; });
    const Json result = ok("connect", {{"profileId", id}});
    EXPECT_EQ(result["initialPath"], c.expected_path);
    if (c.notice) {
      EXPECT_EQ(result["remoteDirNotice"], Json({{"requested", *c.remote_dir},
                                                 {"fellBackTo", server_.home},
                                                 {"reason", "O diretório inicial não existe ou não pôde ser acessado."}}));
    } else {
      EXPECT_TRUE(result["remoteDirNotice"].is_null());
    }
  }
}

TEST_F(SessionCommands, DisconnectAndWindowClose) {
  trust_hosts();
  const std::string id = profile(server_.port);
  const std::string session_id = ok("connect", {{"profileId", id}})["sessionId"];

  host_.open_window("workspace-1");
  EXPECT_EQ(call("disconnect", {{"sessionId", session_id}}, "workspace-1").value,
            error_of(permission_denied_error("sessão de outra janela")));
  EXPECT_EQ(call("ssh_health_probe", {{"sessionId", session_id}}, "workspace-1").value,
            error_of(permission_denied_error("sessão de outra janela")));
  EXPECT_TRUE(call("ssh_health_probe", {{"sessionId", session_id}}).ok);

  // Two disconnects at once: both succeed, one "disconnected".
  auto a = start("disconnect", {{"sessionId", session_id}});
  auto b = start("disconnect", {{"sessionId", session_id}});
  const Answer first = a.get();
  const Answer second = b.get();
  EXPECT_TRUE(first.ok || second.ok);
  for (const Answer& answer : {first, second}) {
    if (answer.ok) {
      EXPECT_TRUE(answer.value.is_null());
    } else {
      EXPECT_EQ(answer.value, error_of(not_found_error("sessão")));
    }
  }
  EXPECT_EQ(statuses(session_id), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_EQ(call("ssh_health_probe", {{"sessionId", session_id}}).value, error_of(not_found_error("sessão")));

  // Closing a window ends its sessions and tells that window.
  const std::string workspace_session = ok("connect", {{"profileId", id}}, "workspace-1")["sessionId"];
  const std::string main_session = ok("connect", {{"profileId", id}})["sessionId"];
  on_main([&] { host_.close_window("workspace-1"); });
  for (int i = 0; i < 500 && statuses(workspace_session).size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(statuses(workspace_session), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_EQ(events("ssh://status").back().window, "workspace-1");
  EXPECT_FALSE(get_session_profile_id(registry(), workspace_session));
  EXPECT_TRUE(get_session_profile_id(registry(), main_session));
}

TEST_F(SessionCommands, HealthProbeAndRegistryLookups) {
  trust_hosts();
  const std::string id = profile(server_.port);
  const std::string session_id = ok("connect", {{"profileId", id}})["sessionId"];
  const Json sample = ok("ssh_health_probe", {{"sessionId", session_id}});
  EXPECT_EQ(sample.size(), 2u);
  EXPECT_LT(sample["rttMs"].get<std::uint64_t>(), 5000u);
  EXPECT_NEAR(static_cast<double>(sample["sampledAtMs"].get<std::uint64_t>()), static_cast<double>(unix_time_ms()),
              60'000.0);
  EXPECT_EQ(call("ssh_health_probe", {{"sessionId", "nenhuma"}}).value, error_of(not_found_error("sessão")));

  EXPECT_EQ(find_window_profile_session(registry(), "main", id), session_id);
  EXPECT_FALSE(find_window_profile_session(registry(), "workspace-1", id));
  EXPECT_EQ(find_connected_profile_session(registry(), WindowProfileKey{"", id}), session_id);
  EXPECT_EQ(find_connected_profile_session(registry(), WindowProfileKey{"main", id}), session_id);
  EXPECT_FALSE(find_connected_profile_session(registry(), WindowProfileKey{"workspace-1", id}));
  // The parts are compared whole: a joined spelling names no profile.
  EXPECT_FALSE(find_connected_profile_session(registry(), WindowProfileKey{"", std::string("main") + '\0' + id}));

  SshChannel channel = open_session_channel(registry(), session_id, "printf canal");
  std::string out;
  while (auto message = channel.recv(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    if (message->kind == ChannelMessage::Kind::Data) out += message->bytes;
  }
  EXPECT_EQ(out, "canal");
  try {
    open_session_channel(registry(), "nenhuma", "true");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error, not_found_error("sessão SSH conectada"));
  }

  // The workspace-trust area resolves a folder of this session through it.
  const WorkspaceIdentity identity =
      resolve_place_identity(*app_->state->get<WorkspaceTrustStore>(),
                             Place::ssh_session(session_id, server_.home + "/" + folder_name_ + "/"));
  EXPECT_EQ(identity.canonical_path, server_.home + "/" + folder_name_);
  EXPECT_EQ(identity.host_fingerprint, server_.fingerprint);
  EXPECT_EQ(identity.host_key_type, "ssh-ed25519");
  EXPECT_EQ(
      *app_->state->get<WorkspaceTrustStore>()->ssh_identity_resolver()->find_git_target_session(id, std::nullopt),
      session_id);

  // A session whose connection ended is found by id but no longer counts
  // as connected.
  registry().sessions->read([&](const auto& entries) {
    entries.at(session_id).client->disconnect();
    return 0;
  });
  EXPECT_FALSE(find_window_profile_session(registry(), "main", id));
  EXPECT_FALSE(find_connected_profile_session(registry(), WindowProfileKey{"", id}));
  EXPECT_NO_THROW(require_window_session(registry(), session_id, "main"));
  const Json reconnected = ok("connect", {{"profileId", id}});
  EXPECT_NE(reconnected["sessionId"], session_id);
}

TEST_F(SessionCommands, HealthProbeOfASilentSessionTimesOut) {
  test::TcpProxy proxy(server_.port);
  save_known_host(*registry().known_hosts, server_.host, proxy.port(),
                  KnownHostEntry{"ssh-ed25519", server_.fingerprint});
  const std::string session_id = ok("connect", {{"profileId", profile(proxy.port())}})["sessionId"];
  EXPECT_TRUE(call("ssh_health_probe", {{"sessionId", session_id}}).ok);

  proxy.freeze();
  override_wait("ssh.health_probe", std::chrono::milliseconds(300));
  app_->state->get<PerformanceRecorder>()->reset();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("ssh_health_probe", {{"sessionId", session_id}}).value, error_of(timeout_error()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const auto spans = app_->state->get<PerformanceRecorder>()->snapshot();
  EXPECT_TRUE(std::none_of(spans.begin(), spans.end(),
                           [](const SpanStats& s) { return s.span == "connection.health_probe"; }));
}

TEST(SshConnectionOptions, KeepaliveFollowsTheProfile) {
  struct Case {
    bool keep_alive;
    std::uint32_t interval_secs;
    std::optional<std::chrono::milliseconds> expected;
  };
  for (const Case& c : {Case{false, 30, std::nullopt}, Case{true, 0, std::chrono::seconds(1)},
                        Case{true, 1, std::chrono::seconds(1)}, Case{true, 45, std::chrono::seconds(45)}}) {
    Profile profile;
    profile.keep_alive = c.keep_alive;
    profile.keep_alive_interval_secs = c.interval_secs;
    const SshConnectionOptions options = ssh_connection_options(profile);
    EXPECT_EQ(options.keepalive_interval, c.expected) << c.keep_alive << " " << c.interval_secs;
    EXPECT_EQ(options.keepalive_count_max, 3u);
  }
}

TEST_F(SessionCommands, ConfigPreview) {
  test::write_file(dir_ / "config", "Host web\n  HostName 10.0.0.5\n  User ana\n  Port 2222\n");
  const Json hosts = ok("ssh_config_preview", {{"path", (dir_ / "config").string()}});
  EXPECT_EQ(hosts, Json::parse(R"([{"alias":"web","host":"10.0.0.5","port":2222,"username":"ana",)"
                               R"("identityFile":null,"proxyJump":null,"unsupportedDirectives":[]}])"));
  EXPECT_EQ(call("ssh_config_preview", {{"path", dir_.path().string()}}).value,
            error_of(validation_error("O arquivo SSH config precisa ser um arquivo de até 1 MiB.")));
}

}  // namespace
}  // namespace qv

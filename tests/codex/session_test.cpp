// The app-server session against the scripted fake program: launch and
// handshake, the request channel, the router, the runtime's requests and
// approvals, the turn ledger and the window clean-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <set>

#include "codex_fixture.h"
#include "logging/log.h"
#include "rpc/stderr_collector.h"
#include "support/services.h"
#include "text/digest.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class CodexLaunchTest : public CodexFixture {};

TEST_F(CodexLaunchTest, TheVersionComesFromAStableVersionReportElseTheExpectedOne) {
  // Long enough for the fake to start on a busy machine; the case that never
  // answers is stopped when it runs out.
  override_wait(kCodexVersionProbeWait.name, 2s);
  struct Case {
    Json version;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {Json{{"stdout", "codex-cli 0.160.0\n"}}, "0.160.0"},
           {Json{{"stdout", "  codex-cli 0.161.2  \n"}}, "0.161.2"},
           {Json{{"stdout", "codex-cli 0.160.0-beta.1\n"}}, "0.159.2"},
           {Json{{"stdout", "codexcli 0.160.0\n"}}, "0.159.2"},
           {Json{{"stdout", "codex-cli \n"}}, "0.159.2"},
           {Json{{"stdout", "codex-cli 0.160.0\n"}, {"exit", 3}}, "0.159.2"},
           {Json{{"stdout", "codex-cli 0.160.0\n"}, {"sleep", 30}}, "0.159.2"},
       }) {
    script(Json{{"version", c.version}});
    const auto connection = start_codex_app_server(*manager_);
    EXPECT_EQ(connection->version, c.expected) << c.version.dump();
    EXPECT_TRUE(connection->alive());
  }
}

TEST_F(CodexLaunchTest, TheProgramGetsItsHomeAndNoCredentialsFromTheEnvironment) {
  const auto environment = dir_.path() / "environment.json";
  script(Json{{"environment", environment.string()}});
  for (const char* name : {"OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_ACCESS_TOKEN"}) ::setenv(name, "sk-secret", 1);
  ::setenv("CODEX_HOME", "/elsewhere", 1);
  const auto connection = launch();
  for (const char* name : {"OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_ACCESS_TOKEN", "CODEX_HOME"}) ::unsetenv(name);

  std::ifstream in(environment);
  const Json seen = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(seen["argv"], Json::array({"-c", "cli_auth_credentials_store=\"keyring\"", "-c",
                                       "forced_login_method=\"chatgpt\"", "app-server", "--stdio"}));
  EXPECT_EQ(seen["env"]["CODEX_HOME"], manager_->runtime_dir().string());
  for (const char* name : {"OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_ACCESS_TOKEN"}) {
    EXPECT_FALSE(seen["env"].contains(name)) << name;
  }
  // The handshake: the initialize request first, then the notification.
  ASSERT_TRUE(eventually([&] { return received_raw().size() >= 2; }));
  const auto lines = received_raw();
  EXPECT_EQ(lines[0], R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
                      R"("clientInfo":{"name":"quorvalent","title":"Quorvalent","version":"1.0.25"}}})");
  EXPECT_EQ(lines[1], R"({"method":"initialized","params":{}})");
  // The same connection serves every caller while it lives.
  EXPECT_EQ(launch(), connection);
}

TEST_F(CodexLaunchTest, AFailedHandshakeFailsTheLaunchAndKillsTheProgram) {
  // Room for the fake to start and refuse on a busy machine.
  override_wait(kCodexRequestWait.name, 2s);
  const auto environment = dir_.path() / "environment.json";
  struct Case {
    Json reply;
    AppErrorKind kind;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {Json{{"error", Json{{"code", 1}}}}, AppErrorKind::Internal, "O Codex recusou a requisição."},
           {Json{{"error", Json{{"code", 1}, {"message", "sem login"}}}}, AppErrorKind::Internal, "sem login"},
           {Json{{"silent", true}}, AppErrorKind::Timeout, "O servidor não respondeu a tempo."},
       }) {
    std::filesystem::remove(environment);
    script(Json{{"environment", environment.string()},
                {"methods", Json{{"initialize", c.reply}}},
                {"start", Json::array({Json{{"raw", "{\"method\":\"pid\"}"}}})}});
    const AppError error = caught([&] { launch(); });
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(manager_->process);
  }
  // A program the system refuses to start.
  const auto not_executable = dir_.path() / "codex";
  std::ofstream(not_executable) << "not a program";
  auto locations = manager_->locations();
  locations.override_path = not_executable;
  manager_->set_locations(locations);
  const AppError error = caught([&] { launch(); });
  EXPECT_EQ(error.kind, AppErrorKind::Internal);
  EXPECT_EQ(error.message, "Não foi possível iniciar o Codex: Permission denied");
  EXPECT_EQ(error.suggestion, "Tente novamente ou reinicie o Quorvalent.");
}

TEST_F(CodexLaunchTest, ASilentProgramIsKilledWithItsGroup) {
  override_wait(kCodexRequestWait.name, 300ms);
  // The fake starts a child of its own that would outlive it.
  const auto marker = dir_.path() / "grandchild.pid";
  script(Json{{"methods", Json{{"initialize", Json{{"silent", true}}}}},
              {"start", Json::array({Json{{"stderr", "starting"}}})}});
  auto locations = manager_->locations();
  const auto wrapper = dir_.path() / "codex-wrapper";
  std::ofstream(wrapper) << "#!/bin/sh\nsleep 30 &\necho $! > " << marker.string() << "\nexec " << QV_CODEX_FAKE_SERVER
                         << " \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  locations.override_path = wrapper;
  manager_->set_locations(locations);
  EXPECT_EQ(caught([&] { launch(); }).kind, AppErrorKind::Timeout);
  std::string pid_text;
  std::ifstream(marker) >> pid_text;
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 5s));
}

class CodexChannelTest : public CodexFixture {};

TEST_F(CodexChannelTest, RequestsAreFramedAndMatchedById) {
  script(Json{{"methods", Json{{"slow", Json{{"delay", 0.3}, {"result", "slow"}}},
                               {"fast", Json{{"result", "fast"}}},
                               {"bare", Json::object()},
                               {"refused", Json{{"error", Json{{"code", 5}}}}},
                               {"both", Json{{"error", Json{{"message", "x"}}}, {"result", 1}}},
                               {"odd", Json{{"error", "texto"}}}}}});
  const auto connection = launch();
  auto slow = std::async(std::launch::async, [&] { return send_codex_request(*connection, "slow", nullptr); });
  // The fake has read the slow request before the fast one is sent.
  EXPECT_TRUE(eventually([&] {
    const auto lines = received_raw();
    return std::find(lines.begin(), lines.end(), R"({"id":2,"method":"slow","params":null})") != lines.end();
  }));
  EXPECT_EQ(send_codex_request(*connection, "fast", Json::object()), "fast");
  EXPECT_EQ(slow.get(), "slow");
  EXPECT_EQ(send_codex_request(*connection, "bare", Json::object()), Json(nullptr));
  Json params = Json::object();
  params["threadId"] = "t1";
  params["turnId"] = "u1";
  send_codex_request(*connection, "turn/interrupt", params);
  const auto lines = received_raw();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"id":5,"method":"turn/interrupt","params":{"threadId":"t1","turnId":"u1"}})"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":2,"method":"slow","params":null})"), lines.end());

  struct Case {
    std::string method;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"refused", "O Codex recusou a requisição."}, {"both", "x"}, {"odd", "O Codex recusou a requisição."}}) {
    const AppError error = caught([&] { send_codex_request(*connection, c.method, Json::object()); });
    EXPECT_EQ(error.kind, AppErrorKind::Internal) << c.method;
    EXPECT_EQ(error.message, c.message) << c.method;
    EXPECT_EQ(error.suggestion, "Tente novamente ou reinicie o Quorvalent.");
  }
  const Json health = serialize_codex_runtime_health(*manager_)["codex"];
  EXPECT_EQ(health["requestCount"], 8);
  EXPECT_EQ(health["requestFailures"], 3);
  EXPECT_EQ(health["requestTimeouts"], 0);
  EXPECT_EQ(health["pendingRequests"], 0);
}

TEST_F(CodexChannelTest, ARequestWithoutAnswerTimesOutAndItsLateAnswerIsDropped) {
  // The late request (id 2, after the handshake's) gets no answer in time;
  // its answer comes right before the answer to the next request, while that
  // one waits.
  script(Json{{"methods", Json{{"late", Json{{"silent", true}}},
                               {"other", Json{{"before", Json::array({Json{{"send", Json{{"id", 2}, {"result", 1}}}}})},
                                              {"result", Json::object()}}}}}});
  const auto connection = launch();
  override_wait(kCodexRequestWait.name, 100ms);
  const AppError error = caught([&] { send_codex_request(*connection, "late", Json::object()); });
  EXPECT_EQ(error.kind, AppErrorKind::Timeout);
  EXPECT_EQ(error.message, "O servidor não respondeu a tempo.");
  EXPECT_EQ(error.suggestion, "Verifique sua conexão de rede ou tente novamente em instantes.");
  override_wait(kCodexRequestWait.name, 5s);
  EXPECT_EQ(send_codex_request(*connection, "other", Json::object()), Json::object());
  const auto lines = received_raw();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":2,"method":"late","params":{}})"), lines.end());
  EXPECT_TRUE(connection->alive());
  const Json health = serialize_codex_runtime_health(*manager_)["codex"];
  EXPECT_EQ(health["requestFailures"], 1);
  EXPECT_EQ(health["requestTimeouts"], 1);
}

TEST_F(CodexChannelTest, TheEndOfTheOutputFailsWaitingRequestsAndStopsTheRuntime) {
  script(Json{{"methods", Json{{"quit", Json{{"silent", true}, {"after", Json::array({Json{{"exit", 0}}})}}}}}});
  const auto connection = launch();
  const Json started = serialize_codex_runtime_health(*manager_)["codex"]["startedAt"];
  const AppError error = caught([&] { send_codex_request(*connection, "quit", Json::object()); });
  EXPECT_EQ(error.message, "O processo do Codex foi encerrado.");
  EXPECT_FALSE(connection->alive());
  const auto lines_before = received_raw().size();
  EXPECT_EQ(caught([&] { send_codex_request(*connection, "after", Json::object()); }).message,
            "O processo do Codex foi encerrado.");
  EXPECT_EQ(received_raw().size(), lines_before);

  Json health = serialize_codex_runtime_health(*manager_)["codex"];
  EXPECT_EQ(health["alive"], false);
  EXPECT_EQ(health["startedAt"], started);
  EXPECT_EQ(health["requestCount"], 3);
  EXPECT_EQ(health["requestFailures"], 2);

  ASSERT_TRUE(eventually([&] { return !events_.named("codex://event").empty(); }));
  const SentEvent stopped = events_.named("codex://event").back();
  EXPECT_EQ(stopped.window, "");
  EXPECT_EQ(json::write_compact(stopped.payload),
            R"({"conversationId":null,"executionId":null,"method":"runtime/stopped",)"
            R"("params":{"message":"O processo do Codex foi encerrado."},"scope":"runtime","windowId":null})");

  // The next selection starts a new program with fresh counters.
  const auto next = launch();
  EXPECT_NE(next, connection);
  health = serialize_codex_runtime_health(*manager_)["codex"];
  EXPECT_EQ(health["alive"], true);
  EXPECT_EQ(health["requestCount"], 1);
  EXPECT_EQ(health["requestFailures"], 0);
}

TEST_F(CodexChannelTest, StderrAndBadLinesAreLoggedWithoutTheirText) {
  log::Capture capture;
  own("a", "w1");
  script(Json{{"start", Json::array({Json{{"stderr", "   "}}, Json{{"stderr", "token sk-live-123"}},
                                     Json{{"close_stderr", true}}, Json{{"raw", ""}}, Json{{"raw", "not json sk-live-456"}},
                                     notification("item/started", Json{{"threadId", "a"}})})}});
  const auto connection = launch();
  // The bad lines come before the notification, and once the error stream
  // has ended each of its lines has been seen: what was not logged by then
  // never will be.
  ASSERT_TRUE(eventually([&] { return !events_.named("codex://event").empty(); }));
  ASSERT_TRUE(connection->stderr_reader->wait_ended(10s));
  EXPECT_EQ(capture.with_message("codex app-server relatou um erro interno").size(), 1u);
  EXPECT_EQ(capture.with_message("Codex enviou uma mensagem JSON inválida").size(), 2u);
  for (const log::Record& record : capture.records()) {
    EXPECT_EQ(record.text().find("sk-live"), std::string::npos) << record.text();
  }
  EXPECT_TRUE(connection->alive());
}

TEST_F(CodexChannelTest, ALineThatIsNotUtf8EndsTheConnection) {
  script(
      Json{{"methods", Json{{"wait", Json{{"silent", true}, {"after", Json::array({Json{{"raw_hex", "ff0a"}}})}}}}}});
  const auto connection = launch();
  EXPECT_EQ(caught([&] { send_codex_request(*connection, "wait", Json::object()); }).message,
            "O processo do Codex foi encerrado.");
  EXPECT_FALSE(connection->alive());
  EXPECT_TRUE(eventually([&] { return !events_.named("codex://event").empty(); }));
  EXPECT_EQ(events_.named("codex://event").back().payload["method"], "runtime/stopped");
}

class CodexRouterTest : public CodexFixture {
 protected:
  // Sends the notifications once the handshake is over and waits until the
  // program has had its answer to a request sent after them.
  void deliver(const Json& actions) {
    script(Json{{"methods", Json{{"sync", Json{{"before", actions}, {"result", true}}}}}});
    const auto connection = launch();
    send_codex_request(*connection, "sync", Json::object());
  }
};

TEST_F(CodexRouterTest, NotificationsGoToTheOwnerOrEveryWindow) {
  log::Capture capture;
  own("a", "w1");
  bind_codex_conversation_workspace(*manager_, "a", "k", "/work/a", false);
  own("r", "w2");
  bind_codex_conversation_workspace(*manager_, "r", "k2", "/srv", true);
  bind_codex_conversation_workspace(*manager_, "e", "k3", "/work/e", false);  // no owner
  reserve_codex_turn_start(manager_, "a").register_turn(std::string("k"), "t");

  deliver(Json::array({
      notification("turn/completed", Json{{"threadId", "a"}, {"turn", Json{{"id", "t"}}}}),
      notification("turn/completed", Json{{"thread", Json{{"id", "a"}}}, {"turnId", "t2"}}),
      notification("error", Json{{"threadId", "a"}}),
      notification("error", Json{{"message", "boom"}}),
      notification("account", Json::object()),
      notification("account/", Json::object()),
      notification("account/updated", Json::object()),
      notification("item/started", Json{{"threadId", "e"}}),
      notification("item/started", Json{{"turn", Json{{"threadId", "r"}, {"id", "x"}}}}),
      notification("turn/diff/updated", Json{{"threadId", "a"}, {"turnId", "t"}, {"diff", "diff --git a"}}),
      notification("turn/diff/updated", Json{{"threadId", "r"}, {"turnId", "t"}, {"diff", "diff --git r"}}),
  }));

  const auto sent = events_.named("codex://event");
  struct Expected {
    std::string window;
    std::string method;
    Json conversation;
    Json execution;
    std::string scope;
  };
  const std::vector<Expected> expected{
      {"w1", "turn/completed", "a", "t", "conversation"},    {"w1", "turn/completed", "a", "t2", "conversation"},
      {"w1", "error", "a", nullptr, "conversation"},         {"", "error", nullptr, nullptr, "runtime"},
      {"", "account/", nullptr, nullptr, "runtime"},         {"", "account/updated", nullptr, nullptr, "runtime"},
      {"w2", "item/started", "r", "x", "conversation"},      {"w1", "turn/diff/updated", "a", "t", "conversation"},
      {"w2", "turn/diff/updated", "r", "t", "conversation"},
  };
  // "account" has no conversation and so no owner: dropped like "e".
  const std::vector<Expected>& delivered = expected;
  ASSERT_EQ(sent.size(), delivered.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].window, delivered[i].window) << i;
    EXPECT_EQ(sent[i].payload["method"], delivered[i].method) << i;
    EXPECT_EQ(sent[i].payload["conversationId"], delivered[i].conversation) << i;
    EXPECT_EQ(sent[i].payload["executionId"], delivered[i].execution) << i;
    EXPECT_EQ(sent[i].payload["scope"], delivered[i].scope) << i;
    EXPECT_EQ(sent[i].payload["windowId"], delivered[i].window.empty() ? Json(nullptr) : Json(delivered[i].window));
  }
  const auto dropped = capture.with_message("evento de conversa do Codex sem janela proprietária foi descartado");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(*dropped[0].field("method"), "account");
  EXPECT_EQ(*dropped[1].field("method"), "item/started");

  // The first end finished (a, t); the second named no threadId.
  EXPECT_TRUE(manager_->turns.lock()->running.empty());
  EXPECT_TRUE(manager_->turns.lock()->finished_early.empty());
  // Only the local conversation keeps its diff.
  EXPECT_EQ(manager_->changes.lookup("a", "t")->diff, "diff --git a");
  EXPECT_EQ(manager_->changes.lookup("a", "t")->workspace_folder, "/work/a");
  EXPECT_FALSE(manager_->changes.lookup("r", "t"));
}

class CodexServerRequestTest : public CodexFixture {
 protected:
  std::shared_ptr<CodexConnection> run_requests(const Json& requests) {
    script(Json{{"methods", Json{{"sync", Json{{"before", requests}, {"result", true}}}}}});
    auto connection = launch();
    send_codex_request(*connection, "sync", Json::object());
    return connection;
  }
  Json answer_of(const Json& id) {
    EXPECT_TRUE(eventually([&] { return answer_to(id).has_value(); })) << id.dump();
    return answer_to(id).value_or(Json());
  }
};

TEST_F(CodexServerRequestTest, ToolCallsAndUnknownMethods) {
  run_requests(Json::array({server_request("s1", "item/tool/call", Json{{"tool", "x"}}),
                            server_request(7, "item/tool/call ", Json::object()),
                            server_request(8, "Item/tool/call", nullptr)}));
  EXPECT_EQ(json::write_compact(answer_of("s1")),
            R"({"id":"s1","result":{"contentItems":[{"text":"As ferramentas do Quorvalent não estão disponíveis )"
            R"(nesta versão.","type":"inputText"}],"success":false}})");
  for (int id : {7, 8}) {
    const std::string expected = R"({"error":{"code":-32601,"message":"Esta solicitação interativa não é suportada )"
                                 R"(pelo Quorvalent."},"id":)" +
                                 std::to_string(id) + "}";
    EXPECT_TRUE(eventually([&] {
      const auto now = received_raw();
      return std::find(now.begin(), now.end(), expected) != now.end();
    })) << id;
  }
}

TEST_F(CodexServerRequestTest, ADispatcherAnswersToolCalls) {
  manager_->set_tool_dispatcher([](const Json& params) -> Json {
    if (params.value("tool", "") == "refuse") throw validation_error("Operação recusada pelo usuário.");
    if (params.value("tool", "") == "hint") {
      throw app_error_with_suggestion(new_app_error(AppErrorKind::NotFound, "sem arquivo"), "Abra outro.");
    }
    return Json{{"echo", params["tool"]}};
  });
  run_requests(Json::array({server_request(1, "item/tool/call", Json{{"tool", "ok"}}),
                            server_request(2, "item/tool/call", Json{{"tool", "refuse"}}),
                            server_request(3, "item/tool/call", Json{{"tool", "hint"}})}));
  EXPECT_EQ(answer_of(1)["result"], Json({{"echo", "ok"}}));
  EXPECT_EQ(answer_of(2)["result"]["contentItems"][0]["text"], "Operação recusada pelo usuário.");
  EXPECT_EQ(answer_of(2)["result"]["success"], false);
  EXPECT_EQ(answer_of(3)["result"]["contentItems"][0]["text"], "sem arquivo Abra outro.");
}

TEST_F(CodexServerRequestTest, ApprovalsReachTheOwnerOnlyWhenTheyMay) {
  const std::string key = leased_folder("ws");
  const std::string restricted_key = leased_folder("gone");
  restrict_folder("gone");
  own("a", "w1");
  bind_codex_conversation_workspace(*manager_, "a", key, folder_path("ws").string(), false);
  own("free", "w2");
  own("remote", "w1");
  bind_codex_conversation_workspace(*manager_, "remote", key, "/srv", true);
  own("lapsed", "w1");
  bind_codex_conversation_workspace(*manager_, "lapsed", restricted_key, folder_path("gone").string(), false);
  bind_codex_conversation_workspace(*manager_, "ownerless", key, folder_path("ws").string(), false);

  const std::string method = "item/commandExecution/requestApproval";
  run_requests(Json::array({
      server_request(1, method, nullptr),
      server_request(2, method, Json::object()),
      server_request(3, method, Json{{"threadId", 5}}),
      server_request(4, method, Json{{"threadId", "unknown"}}),
      server_request(5, method, Json{{"threadId", "ownerless"}}),
      server_request(6, method, Json{{"threadId", "remote"}}),
      server_request(7, method, Json{{"threadId", "lapsed"}}),
      server_request(8, method, Json{{"threadId", "a"}, {"cwd", (dir_.path() / "elsewhere").string()}}),
      server_request(9, method, Json{{"threadId", "a"}, {"cwd", folder_path("ws").string()}, {"command", "make"}}),
      server_request("s10", "applyPatchApproval", Json{{"threadId", "free"}, {"reason", "editar"}}),
  }));
  for (int id = 1; id <= 8; ++id) {
    EXPECT_EQ(json::write_compact(answer_of(id)),
              R"({"id":)" + std::to_string(id) + R"(,"result":{"decision":"decline"}})");
  }
  ASSERT_TRUE(eventually([&] { return events_.named("codex://approval").size() == 2; }));
  const auto shown = events_.named("codex://approval");
  EXPECT_EQ(shown[0].window, "w1");
  EXPECT_EQ(shown[0].payload["kind"], "command");
  EXPECT_EQ(shown[0].payload["command"], "make");
  EXPECT_EQ(shown[1].window, "w2");
  EXPECT_EQ(shown[1].payload["kind"], "file_change");
  EXPECT_EQ(shown[1].payload["description"], "editar");
  EXPECT_EQ(manager_->approvals.lock()->size(), 2u);
  EXPECT_FALSE(answer_to(9));

  // Answers: the owner only, once each.
  const std::string first = shown[0].payload["id"];
  const std::string second = shown[1].payload["id"];
  const AppError other = caught([&] { respond_codex_approval(*manager_, "w2", first, true); });
  EXPECT_EQ(other.kind, AppErrorKind::PermissionDenied);
  EXPECT_EQ(other.message, "Permissão negada ao acessar \"aprovação pertencente a outra janela\".");
  respond_codex_approval(*manager_, "w1", first, true);
  EXPECT_EQ(json::write_compact(answer_of(9)), R"({"id":9,"result":{"decision":"accept"}})");
  EXPECT_EQ(caught([&] { respond_codex_approval(*manager_, "w1", first, true); }).message,
            "\"aprovação do Codex\" não foi encontrado.");
  respond_codex_approval(*manager_, "w2", second, false);
  EXPECT_EQ(json::write_compact(answer_of("s10")), R"({"id":"s10","result":{"decision":"decline"}})");
  EXPECT_TRUE(events_.named("codex://approval-resolved").empty());
}

TEST_F(CodexServerRequestTest, AYesAfterTheWorkspaceLostItsTrustIsDeclined) {
  const std::string key = leased_folder("ws");
  own("a", "w1");
  bind_codex_conversation_workspace(*manager_, "a", key, folder_path("ws").string(), false);
  run_requests(Json::array({server_request(1, "execCommandApproval", Json{{"threadId", "a"}})}));
  ASSERT_TRUE(eventually([&] { return events_.named("codex://approval").size() == 1; }));
  restrict_folder("ws");
  const AppError error = caught(
      [&] { respond_codex_approval(*manager_, "w1", events_.named("codex://approval")[0].payload["id"], true); });
  EXPECT_EQ(error.kind, AppErrorKind::WorkspaceUntrusted);
  EXPECT_EQ(answer_of(1)["result"]["decision"], "decline");
}

TEST_F(CodexServerRequestTest, RevocationAndTheEndOfTheProgramSettleApprovals) {
  const std::string key = leased_folder("ws");
  const std::string other_key = leased_folder("other");
  own("a", "w1");
  bind_codex_conversation_workspace(*manager_, "a", key, folder_path("ws").string(), false);
  own("b", "w2");
  bind_codex_conversation_workspace(*manager_, "b", other_key, folder_path("other").string(), false);
  script(Json{
      {"methods",
       Json{{"sync", Json{{"before", Json::array({server_request(1, "execCommandApproval", Json{{"threadId", "a"}}),
                                                  server_request(2, "execCommandApproval", Json{{"threadId", "b"}})})},
                          {"result", true}}},
            {"close", Json{{"silent", true},
                           {"after", Json::array({Json{{"close_stdout", true}}, Json{{"wait_answer", 2}}})}}}}}});
  const auto connection = launch();
  send_codex_request(*connection, "sync", Json::object());
  ASSERT_TRUE(eventually([&] { return manager_->approvals.lock()->size() == 2; }));

  // Revoking the first workspace settles its approval only.
  resolve_codex_approvals(*manager_, key);
  ASSERT_TRUE(eventually([&] { return answer_to(1).has_value(); }));
  EXPECT_EQ(answer_to(1).value_or(Json())["result"]["decision"], "decline");
  ASSERT_EQ(events_.named("codex://approval-resolved").size(), 1u);
  EXPECT_EQ(events_.named("codex://approval-resolved")[0].window, "w1");

  // A tool's approval waits beside the runtime's.
  auto [promise, future] = OneShot<bool>::make();
  PendingCodexApproval tool;
  tool.variant = PendingCodexApproval::Variant::ToolCall;
  tool.owner_label = "w3";
  tool.reply = promise;
  manager_->approvals.lock()->emplace("tool-1", std::move(tool));
  reserve_codex_turn_start(manager_, "b").register_turn(other_key, "t");

  EXPECT_THROW(send_codex_request(*connection, "close", Json::object()), AppError);
  ASSERT_TRUE(eventually([&] { return events_.named("codex://approval-resolved").size() == 3; }));
  EXPECT_EQ(future.wait_for(1s), std::optional<bool>(false));
  EXPECT_TRUE(eventually([&] { return answer_to(2).has_value(); }));
  EXPECT_EQ(answer_to(2).value_or(Json())["result"]["decision"], "decline");
  EXPECT_TRUE(manager_->approvals.lock()->empty());
  EXPECT_EQ(count_running_turns(*manager_->turns.lock()), 0u);
  std::set<std::string> windows;
  for (const SentEvent& event : events_.named("codex://approval-resolved")) windows.insert(event.window);
  EXPECT_EQ(windows, (std::set<std::string>{"w1", "w2", "w3"}));
}

class CodexLedgerTest : public CodexFixture {
 protected:
  CodexTurnOutcome send_turn(CodexConnection& connection, const std::optional<std::string>& lease_key,
                             CodexTurnConfig config = {"gpt-x", "high"}) {
    const Json params = Json{{"input", "mensagem secreta"}, {"threadId", "thread-1"}};
    CodexTurnRequest request;
    request.method = "turn/start";
    request.params = &params;
    request.user_intent_id = "intent-1";
    request.thread_id = "thread-1";
    request.config = std::move(config);
    request.origin = "composer";
    request.lease_key = lease_key;
    return send_codex_turn_request(connection, request);
  }
};

TEST_F(CodexLedgerTest, EachTurnRequestWritesOneSanitisedLine) {
  script(Json{{"methods", Json{{"turn/start",
                                Json::array({Json{{"result", Json{{"turn", Json{{"id", "u"}}}}}},
                                             Json{{"result", true}}, Json{{"error", Json{{"message", "cota"}}}}})}}}});
  const auto connection = launch();
  log::Capture capture;
  CodexTurnOutcome outcome = send_turn(*connection, std::nullopt);
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ((*outcome.result)["turn"]["id"], "u");
  outcome = send_turn(*connection, std::string("workspace-key"),
                      CodexTurnConfig{"gpt-x", "low", std::string("flex"), 7, std::string("user")});
  ASSERT_TRUE(outcome.result);
  outcome = send_turn(*connection, std::nullopt);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, AppErrorKind::Internal);
  EXPECT_EQ(outcome.error->message, "cota");
  EXPECT_FALSE(outcome.acknowledgement_lost);

  const auto lines = capture.with_message("ledger sanitizado de turn Codex");
  ASSERT_EQ(lines.size(), 3u);
  const std::string payload = R"({"input":"mensagem secreta","threadId":"thread-1"})";
  std::vector<std::string> names;
  for (const auto& [name, value] : lines[0].fields) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"event", "user_intent_id", "thread_hash", "context_hash", "model", "reasoning",
                                      "service_tier", "config_revision", "config_source", "origin", "rpc_id", "method",
                                      "turn_start_count", "retry_count", "payload_bytes", "payload_hash", "outcome"}));
  EXPECT_EQ(lines[0].target, kCodexLedgerTarget);
  EXPECT_EQ(*lines[0].field("context_hash"), "unbound");
  EXPECT_EQ(*lines[0].field("service_tier"), "default");
  EXPECT_EQ(*lines[0].field("config_revision"), "0");
  EXPECT_EQ(*lines[0].field("config_source"), "unknown");
  EXPECT_EQ(*lines[0].field("rpc_id"), "2");
  EXPECT_EQ(*lines[0].field("payload_bytes"), std::to_string(payload.size()));
  EXPECT_EQ(*lines[0].field("payload_hash"), text::sha256_hex(payload));
  EXPECT_EQ(*lines[0].field("thread_hash"), text::sha256_hex("thread-1").substr(0, 16));
  EXPECT_EQ(*lines[1].field("context_hash"), text::sha256_hex("workspace-key").substr(0, 16));
  EXPECT_EQ(*lines[1].field("service_tier"), "flex");
  EXPECT_EQ(*lines[1].field("config_revision"), "7");
  EXPECT_EQ(*lines[1].field("config_source"), "user");
  EXPECT_EQ(capture.with_message("turn Codex reconhecido").size(), 2u);
  for (const log::Record& record : capture.records()) {
    EXPECT_EQ(record.text().find("secreta"), std::string::npos);
    EXPECT_EQ(record.text().find("thread-1"), std::string::npos);
    EXPECT_EQ(record.text().find("workspace-key"), std::string::npos);
  }
}

TEST_F(CodexLedgerTest, ALostAcknowledgementIsAnUnknownOutcome) {
  script(Json{{"methods", Json{{"turn/start", Json{{"silent", true}}}}}});
  const auto connection = launch();
  override_wait(kCodexRequestWait.name, 200ms);
  const CodexTurnOutcome outcome = send_turn(*connection, std::nullopt);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.acknowledgement_lost);
  EXPECT_EQ(outcome.error->kind, AppErrorKind::OutcomeUnknown);
  EXPECT_EQ(outcome.error->message, "O runtime pode ter iniciado este turno, mas o reconhecimento não chegou.");
  EXPECT_EQ(outcome.error->suggestion,
            "O Quorvalent bloqueou novos envios nesta conversa para evitar cobrança duplicada. Verifique o histórico "
            "ou reinicie em uma nova conversa somente após decidir conscientemente.");
  const Json health = serialize_codex_runtime_health(*manager_)["codex"];
  EXPECT_EQ(health["requestTimeouts"], 1);
  EXPECT_EQ(health["requestFailures"], 1);
}

TEST_F(CodexLedgerTest, AnEndedProgramFailsAtOnceWithoutALedgerLine) {
  script(Json{{"methods", Json{{"turn/start", Json{{"silent", true}, {"after", Json::array({Json{{"exit", 0}}})}}},
                               {"quit", Json{{"after", Json::array({Json{{"exit", 0}}})}}}}}});
  auto connection = launch();
  log::Capture capture;
  CodexTurnOutcome outcome = send_turn(*connection, std::nullopt);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message, "O processo do Codex foi encerrado.");
  EXPECT_FALSE(outcome.acknowledgement_lost);
  ASSERT_TRUE(eventually([&] { return !connection->alive(); }));
  capture.clear();
  outcome = send_turn(*connection, std::nullopt);
  EXPECT_EQ(outcome.error->message, "O processo do Codex foi encerrado.");
  EXPECT_TRUE(capture.with_message("ledger sanitizado de turn Codex").empty());
}

class CodexWindowTest : public CodexFixture {};

TEST_F(CodexWindowTest, ClosingAWindowEndsWhatItOwns) {
  script(Json::object());
  own("a", "w1");
  own("b", "w2");
  reserve_codex_turn_start(manager_, "a").register_turn(std::nullopt, "t");
  reserve_codex_turn_start(manager_, "b").register_turn(std::nullopt, "u");
  auto [promise, future] = OneShot<bool>::make();
  PendingCodexApproval tool;
  tool.variant = PendingCodexApproval::Variant::ToolCall;
  tool.owner_label = "w1";
  tool.reply = promise;
  manager_->approvals.lock()->emplace("ap", std::move(tool));

  release_codex_window(*manager_, "w1");
  EXPECT_EQ(future.wait_for(1s), std::optional<bool>(false));
  ASSERT_EQ(events_.named("codex://approval-resolved").size(), 1u);
  EXPECT_EQ(events_.named("codex://approval-resolved")[0].payload, Json({{"approvalId", "ap"}}));
  bool interrupted = false;
  for (const Json& line : received()) {
    if (line.value("method", "") == "turn/interrupt") {
      interrupted = true;
      EXPECT_EQ(line["params"], Json({{"threadId", "a"}, {"turnId", "t"}}));
    }
  }
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(codex_policy_of(*manager_, "a"));
  EXPECT_TRUE(codex_policy_of(*manager_, "b"));
  EXPECT_EQ(count_running_turns(*manager_->turns.lock()), 1u);
}

TEST_F(CodexWindowTest, AWindowWithoutRunningTurnsStartsNoProgram) {
  script(Json::object());
  own("a", "w1");
  release_codex_window(*manager_, "w1");
  EXPECT_FALSE(manager_->process);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  EXPECT_FALSE(codex_policy_of(*manager_, "a"));
}

TEST_F(CodexWindowTest, InterruptsBelongToTheOwnerWindow) {
  script(Json{{"methods", Json{{"turn/interrupt", Json::array({Json{{"result", Json::object()}},
                                                               Json{{"error", Json{{"message", "não"}}}}})}}}});
  own("a", "w1");
  bind_codex_conversation_workspace(*manager_, "e", "k", "/e", false);  // no owner
  reserve_codex_turn_start(manager_, "a").register_turn(std::nullopt, "t");
  reserve_codex_turn_start(manager_, "e").register_turn(std::string("k"), "t");
  for (const auto& [window, thread] :
       std::vector<std::pair<std::string, std::string>>{{"w2", "a"}, {"w1", "e"}, {"w1", "none"}}) {
    EXPECT_EQ(caught([&] { codex_interrupt(*manager_, window, thread, "t"); }).kind, AppErrorKind::PermissionDenied)
        << window << thread;
  }
  EXPECT_FALSE(manager_->process);
  codex_interrupt(*manager_, "w1", "a", "t");
  EXPECT_EQ(count_running_turns(*manager_->turns.lock()), 1u);
  // A later end of the same turn is remembered as unmatched.
  finish_codex_turn(*manager_, "a", "t");
  EXPECT_EQ(manager_->turns.lock()->finished_early.size(), 1u);

  reserve_codex_turn_start(manager_, "a").register_turn(std::nullopt, "t2");
  EXPECT_EQ(caught([&] { codex_interrupt(*manager_, "w1", "a", "t2"); }).message, "não");
  EXPECT_EQ(count_running_turns(*manager_->turns.lock()), 2u);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// What reaches the log file while the program talks: fixed texts, sizes and
// hashes, never its error stream, its lines or a message.
TEST_F(CodexChannelTest, TheLogFileHoldsNoTextOfTheProgram) {
  const auto logs = dir_.path() / "logs";
  log::configure({.level = log::Level::Info, .console = log::Console::None, .log_dir = logs});
  own("a", "w1");
  script(Json{{"start", Json::array({Json{{"stderr", "stderr-secret-1"}}, Json{{"close_stderr", true}},
                                     Json{{"raw", "{bad stderr-secret-2"}},
                                     notification("item/started", Json{{"threadId", "b"}, {"text", "x"}})})},
              {"methods", Json{{"turn/start", Json{{"result", Json{{"turn", Json{{"id", "u"}}}}}}}}}});
  const auto connection = launch();
  const Json params = Json{{"input", "message-secret-3"}};
  CodexTurnRequest request;
  request.method = "turn/start";
  request.params = &params;
  request.user_intent_id = "intent";
  request.thread_id = "thread-secret-4";
  request.config = {"m", "r"};
  request.origin = "composer";
  request.lease_key = std::string("lease-secret-5");
  EXPECT_TRUE(send_codex_turn_request(*connection, request).result);
  // Each record is in the file once it is made: those of the turn and of the
  // lines before its answer by that answer, those of the error stream by that
  // stream's end.
  ASSERT_TRUE(connection->stderr_reader->wait_ended(10s));
  log::configure({.level = log::Level::Error, .console = log::Console::None});

  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    text += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("codex app-server relatou um erro interno"), std::string::npos) << text;
  EXPECT_NE(text.find("Codex enviou uma mensagem JSON inválida"), std::string::npos) << text;
  EXPECT_NE(text.find("ledger sanitizado de turn Codex"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// The real program, pinned in tests/services/codex: found where a checkout
// keeps it, started, and answering the handshake and an account query
// without network or login.
TEST_F(CodexFixture, TheRealProgramStartsAndAnswers) {
  QV_USE_PINNED_CODEX_PROGRAM(*manager_);
  const auto connection = launch();
  EXPECT_EQ(connection->version, "0.169.0");
  const Json account = send_codex_request(*connection, "account/read", Json::object());
  EXPECT_TRUE(account.is_object()) << account.dump();
  EXPECT_TRUE(connection->alive());
}

}  // namespace
}  // namespace qv::test

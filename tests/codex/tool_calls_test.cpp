// Tool calls end to end: the fake agent program sends "item/tool/call", the
// dispatcher checks, asks, queues and runs, and the program reads the
// answer. Approvals are answered through the application's command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "apiclient/records.h"
#include "apiclient/store.h"
#include "codex/tools/approvals.h"
#include "fake_s3.h"
#include "local/local_registry.h"
#include "runtime/keyed_locks.h"
#include "s3/browser.h"
#include "shell/window_events.h"
#include "support/temp_dir.h"
#include "text/digest.h"
#include "tool_call_fixture.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class ToolCallTest : public ToolCallFixture {};

TEST_F(ToolCallTest, MalformedCallsAreAnsweredAsFailedResults) {
  record_codex_conversation_owner(codex(), "t", "main", std::nullopt, false);
  record_codex_conversation_owner(codex(), "ownerless", "", std::nullopt, false);
  Json no_namespace = tool_call(3, "t", "local_list_roots", Json::object());
  no_namespace["send"]["params"].erase("namespace");
  Json no_tool = tool_call(4, "t", "local_list_roots", Json::object());
  no_tool["send"]["params"].erase("tool");
  Json no_thread = tool_call(5, "t", "local_list_roots", Json::object());
  no_thread["send"]["params"].erase("threadId");
  Json null_arguments = tool_call(2, "t", "local_list_roots", Json::object());
  null_arguments["send"]["params"]["arguments"] = nullptr;
  Json cased = tool_call(6, "t", "local_list_roots", Json::object());
  cased["send"]["params"]["namespace"] = "Quorvalent";
  send_from_program(Json::array({
      tool_call(1, "t", "local_list_roots", nullptr),
      null_arguments,
      no_namespace,
      no_tool,
      no_thread,
      cased,
      tool_call(7, "unknown", "local_list_roots", Json(nullptr)),
      tool_call(8, "ownerless", "local_list_roots", Json::object()),
      tool_call(9, "t", "quorvalent.local_list_roots", Json::object()),
      request(10, Json(nullptr)),
  }));
  // No arguments at all run as an empty object.
  EXPECT_EQ(answer(1),
            json::parse(R"({"contentItems":[{"text":"{\"roots\":[]}","type":"inputText"}],"success":true})"));
  const std::pair<int, const char*> failures[] = {
      {2, "Os argumentos da ferramenta são inválidos."},
      {3, "Namespace de ferramenta desconhecido."},
      {4,
       "Resposta do Codex sem o campo tool. Tente novamente ou reinicie o "
       "Quorvalent."},
      {5, "A ferramenta do Codex não informou a conversa."},
      {6, "Namespace de ferramenta desconhecido."},
      // An unknown thread is refused before its arguments are looked at.
      {7, "A conversa do Codex não possui política ativa."},
      {8, "A conversa do Codex não possui política ativa."},
      {9, "Ferramenta do Quorvalent desconhecida: quorvalent.local_list_roots."},
      {10, "Namespace de ferramenta desconhecido."},
  };
  for (const auto& [id, text] : failures) {
    const Json result = answer(id);
    EXPECT_EQ(result["success"], false) << id;
    EXPECT_EQ(text_of(result), text) << id;
  }
}

TEST_F(ToolCallTest, AnApprovedWriteRunsAndARefusedOneDoesNot) {
  const auto ws = local_conversation("t", "main", false);
  write_file(ws / "a.txt", "old");
  send_from_program(Json::array({
      tool_call(1, "t", "local_write_text",
                Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", "new"}, {"_ownerLabel", "workspace-1"}}),
  }));
  const Json request = decide(1, true);
  EXPECT_EQ(approvals()[0].window, "main");
  EXPECT_EQ(request["kind"], "remote_action");
  EXPECT_EQ(request["title"], "Permitir gravação no computador?");
  EXPECT_EQ(request["target"], "a.txt");
  EXPECT_EQ(request["newContent"], "new");
  EXPECT_EQ(request["oldContent"], "old");
  EXPECT_EQ(request["cwd"], nullptr);
  EXPECT_EQ(request["command"], nullptr);
  const Json result = answer(1);
  EXPECT_EQ(result["success"], true);
  // Members sorted by name, compact.
  EXPECT_EQ(text_of(result), R"({"contentHash":")" + text::sha256_hex("new") + R"(","created":false,"path":")" +
                                 (ws / "a.txt").string() + R"(","size":3})");
  EXPECT_EQ(read_file(ws / "a.txt"), "new");
  EXPECT_TRUE(eventually([&] { return resolved(request["id"]); }));
  EXPECT_TRUE(codex().approvals.lock()->empty());
}

TEST_F(ToolCallTest, ARefusalFromTheOwnerLeavesTheFileAlone) {
  const auto ws = local_conversation("t", "workspace-1", false);
  write_file(ws / "a.txt", "old");
  send_from_program(Json::array({
      tool_call(1, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", "new"}}),
  }));
  ASSERT_TRUE(eventually([&] { return approvals().size() == 1; }));
  EXPECT_EQ(approvals()[0].window, "workspace-1");
  // Another window may not decide it.
  const Json id = approvals()[0].payload["id"];
  EXPECT_EQ(error("codex_respond_approval", Json{{"approvalId", id}, {"approved", true}}, "main")["kind"],
            "permission_denied");
  (void)decide(1, false, "workspace-1");
  const Json result = answer(1);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(text_of(result), "Operação recusada pelo usuário.");
  EXPECT_EQ(read_file(ws / "a.txt"), "old");
  EXPECT_TRUE(eventually([&] { return resolved(id); }));
}

TEST_F(ToolCallTest, FullAccessStillAsksBeforeEmptyingAFile) {
  const auto ws = local_conversation("t", "main", true);
  write_file(ws / "a.txt", "keep me");
  write_file(ws / "empty.txt", "");
  send_from_program(Json::array({
      tool_call(1, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", "v2"}}),
      {{"wait_answer", 1}},
      tool_call(2, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "empty.txt"}, {"content", ""}}),
      {{"wait_answer", 2}},
      tool_call(3, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", ""}}),
  }));
  EXPECT_EQ(answer(1)["success"], true);
  EXPECT_EQ(answer(2)["success"], true);
  EXPECT_EQ(read_file(ws / "a.txt"), "v2");
  const Json request = decide(1, false);
  EXPECT_EQ(request["oldContent"], "v2");
  EXPECT_EQ(request["newContent"], "");
  EXPECT_EQ(answer(3)["success"], false);
  EXPECT_EQ(read_file(ws / "a.txt"), "v2");
  EXPECT_EQ(approvals().size(), 1u);
}

TEST_F(ToolCallTest, AnUnansweredApprovalLapsesAndIsAnnounced) {
  override_wait(kCodexToolApprovalWait.name, 300ms);
  const auto ws = local_conversation("t", "main", false);
  send_from_program(Json::array({
      tool_call(1, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", "x"}}),
  }));
  const Json result = answer(1);
  EXPECT_EQ(text_of(result), "Operação recusada pelo usuário.");
  ASSERT_EQ(approvals().size(), 1u);
  EXPECT_TRUE(resolved(approvals()[0].payload["id"]));
  EXPECT_TRUE(codex().approvals.lock()->empty());
  EXPECT_FALSE(std::filesystem::exists(ws / "a.txt"));
}

TEST_F(ToolCallTest, RevokedTrustEndsTheApprovalWaitAtOnce) {
  const auto ws = local_conversation("t", "main", false);
  send_from_program(Json::array({
      tool_call(1, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", "x"}}),
  }));
  ASSERT_TRUE(eventually([&] { return approvals().size() == 1; }));
  const auto started = std::chrono::steady_clock::now();
  restrict_folder(ws);
  const Json result = answer(1);
  // Far below the 300 s the wait would otherwise last.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(text_of(result), "Operação recusada pelo usuário.");
  EXPECT_TRUE(eventually([&] { return resolved(approvals()[0].payload["id"]); }));
  EXPECT_FALSE(std::filesystem::exists(ws / "a.txt"));
  // A late decision finds nothing to decide.
  EXPECT_EQ(
      error("codex_respond_approval", Json{{"approvalId", approvals()[0].payload["id"]}, {"approved", true}})["kind"],
      "not_found");
}

TEST_F(ToolCallTest, ClosingTheOwnerWindowRefusesItsPendingApproval) {
  const auto ws = local_conversation("t", "workspace-1", false);
  send_from_program(Json::array({
      tool_call(1, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", "x"}}),
  }));
  ASSERT_TRUE(eventually([&] { return approvals().size() == 1; }));
  cleanup_closed_window(*app_, "workspace-1");
  EXPECT_EQ(text_of(answer(1)), "Operação recusada pelo usuário.");
  EXPECT_FALSE(std::filesystem::exists(ws / "a.txt"));
  EXPECT_TRUE(codex().approvals.lock()->empty());
}

TEST_F(ToolCallTest, ChangingCallsQueuePerWorkspaceAndReadsDoNot) {
  const auto ws = local_conversation("t", "main", true);
  write_file(ws / "a.txt", "before");
  // The workspace's queue is busy with someone else's change.
  auto busy = codex().mutations.lock_for_workspace(lease_keys_["t"])->acquire(nullptr);
  send_from_program(Json::array({
      tool_call(1, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", "after"}}),
      tool_call(2, "t", "local_read_text", Json{{"root", ws.string()}, {"path", "a.txt"}}),
  }));
  const Json read = answer(2);
  EXPECT_EQ(read["success"], true);
  EXPECT_NE(text_of(read).find("\"content\":\"before\""), std::string::npos);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(recorded_answer(1).has_value());
  EXPECT_EQ(read_file(ws / "a.txt"), "before");
  busy.reset();
  EXPECT_EQ(answer(1)["success"], true);
  EXPECT_EQ(read_file(ws / "a.txt"), "after");
}

// Each write reads the file's hash and saves against it: overlapping writes
// would refuse each other as "changed outside", queued ones all succeed.
TEST_F(ToolCallTest, ConcurrentWritesOfOneWorkspaceRunOneAtATime) {
  const auto ws = local_conversation("t", "main", true);
  write_file(ws / "log.txt", "");
  auto busy = codex().mutations.lock_for_workspace(lease_keys_["t"])->acquire(nullptr);
  Json requests = Json::array();
  constexpr int kWrites = 12;
  for (int i = 1; i <= kWrites; ++i) {
    requests.push_back(tool_call(i, "t", "local_write_text",
                                 Json{{"root", ws.string()}, {"path", "log.txt"}, {"content", std::to_string(i)}}));
  }
  send_from_program(requests);
  // Every call reached the queue before it moves.
  ASSERT_TRUE(eventually([&] {
    // The map, the busy guard, this look-up and one per waiting call.
    return codex().mutations.lock_for_workspace(lease_keys_["t"]).use_count() >= kWrites + 3;
  }));
  busy.reset();
  for (int i = 1; i <= kWrites; ++i) EXPECT_EQ(answer(i)["success"], true) << i << text_of(answer(i));
  const int last = std::stoi(read_file(ws / "log.txt"));
  EXPECT_GE(last, 1);
  EXPECT_LE(last, kWrites);
}

TEST_F(ToolCallTest, RevocationWhileQueuedStopsTheChangeBeforeItIsMade) {
  const auto ws = local_conversation("t", "main", true);
  write_file(ws / "a.txt", "before");
  auto busy = codex().mutations.lock_for_workspace(lease_keys_["t"])->acquire(nullptr);
  send_from_program(Json::array({
      tool_call(1, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", "after"}}),
  }));
  ASSERT_TRUE(eventually([&] { return codex().mutations.lock_for_workspace(lease_keys_["t"]).use_count() >= 4; }));
  restrict_folder(ws);
  const Json result = answer(1);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(text_of(result).rfind("Este workspace está aberto em modo restrito.", 0), 0u);
  EXPECT_EQ(read_file(ws / "a.txt"), "before");
  busy.reset();
}

// The save waits behind another save of the same file while trust goes: the
// change is still made, so it is answered as made; the next call is refused.
TEST_F(ToolCallTest, AChangeMadeAsTrustLapsesIsAnsweredAsMade) {
  const auto ws = local_conversation("t", "main", true);
  write_file(ws / "a.txt", "before");
  auto saving =
      std::make_unique<KeyedLocks::Held>(app_->state->get<LocalRegistry>()->saves->lock((ws / "a.txt").string()));
  send_from_program(Json::array({
      tool_call(1, "t", "local_write_text", Json{{"root", ws.string()}, {"path", "a.txt"}, {"content", "after"}}),
  }));
  // The call holds its workspace's queue (the map, its handle, its guard and
  // this look-up), so it is past its last trust check and on to the save.
  ASSERT_TRUE(eventually([&] { return codex().mutations.lock_for_workspace(lease_keys_["t"]).use_count() == 4; }));
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(recorded_answer(1));
  restrict_folder(ws);
  saving.reset();
  const Json made = answer(1);
  EXPECT_EQ(made["success"], true) << made.dump();
  EXPECT_EQ(read_file(ws / "a.txt"), "after");
  // The next call, straight to the installed dispatcher.
  const Json next =
      tool_call(2, "t", "local_read_text", Json{{"root", ws.string()}, {"path", "a.txt"}})["send"]["params"];
  EXPECT_EQ(caught([&] { (void)codex().tool_dispatcher()(next); }).kind, AppErrorKind::WorkspaceUntrusted);
}

TEST_F(ToolCallTest, TheOwnerLabelIsTheConversationsWhateverTheAgentSays) {
  record_codex_conversation_owner(codex(), "t", "workspace-1", std::nullopt, false);
  send_from_program(Json::array({
      tool_call(1, "t", "api_create_request",
                Json{{"_ownerLabel", "main"}, {"name", "n"}, {"collectionId", "c"}, {"requestId", "r"}}),
  }));
  const Json request = decide(1, false, "workspace-1");
  EXPECT_EQ(request["title"], "Permitir criar requisição salva?");
  EXPECT_EQ(request["target"], "n");
  const Json shown = json::parse(request["newContent"].get<std::string>());
  EXPECT_EQ(shown["_ownerLabel"], "workspace-1");
  EXPECT_FALSE(shown.contains("requestId"));
  EXPECT_EQ(text_of(answer(1)), "Operação recusada pelo usuário.");
}

// A saved request whose address holds a secret variable.
class ApiApprovalTest : public ToolCallTest {
 protected:
  void SetUp() override {
    ToolCallTest::SetUp();
    ApiClientStore& store = *app_->state->get<ApiClientStore>();
    const ApiCollection collection = create_api_collection(store, "Loja", std::nullopt);
    ApiVariable token;
    token.id = "v1";
    token.key = "token";
    token.value = "s3cr3t-value";
    token.secret = true;
    (void)update_api_collection(store, collection.id, "Loja", std::nullopt, AuthConfig{}, {}, {token});
    other_collection_ = create_api_collection(store, "Outra", std::nullopt).id;
    ApiRequestInput input;
    input.collection_id = collection.id;
    input.name = "Itens";
    input.method = "POST";
    input.url = "https://api.example.test/{{token}}/items";
    request_id_ = create_api_request(store, input).id;
  }

  std::string request_id_;
  std::string other_collection_;
};

TEST_F(ApiApprovalTest, ASendShowsTheMaskedMethodAndAddress) {
  record_codex_conversation_owner(codex(), "t", "main", std::nullopt, true);
  send_from_program(Json::array({tool_call(1, "t", "api_send_request", Json{{"requestId", request_id_}})}));
  // Full access does not spare a real send.
  const Json request = decide(1, false);
  EXPECT_EQ(request["title"], "Permitir envio real da requisição?");
  EXPECT_EQ(request["target"], request_id_);
  const std::string shown = request["command"].get<std::string>();
  EXPECT_EQ(shown.rfind("POST https://api.example.test/", 0), 0u) << shown;
  EXPECT_NE(shown.find("SECRETO"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
  EXPECT_EQ(text_of(answer(1)), "Operação recusada pelo usuário.");
}

TEST_F(ApiApprovalTest, FullAccessStillAsksWhenAnUpdateMovesWhereCredentialsGo) {
  record_codex_conversation_owner(codex(), "t", "main", std::nullopt, true);
  send_from_program(Json::array({
      // Renaming, or naming the folder it already has, keeps its reach.
      tool_call(1, "t", "api_update_request", Json{{"requestId", request_id_}, {"name", "Novo nome"}}),
      tool_call(2, "t", "api_update_request", Json{{"requestId", request_id_}, {"folderId", nullptr}}),
      tool_call(3, "t", "api_update_request",
                Json{{"requestId", request_id_}, {"url", "https://elsewhere.test/{{token}}"}}),
      tool_call(4, "t", "api_update_request", Json{{"requestId", request_id_}, {"collectionId", other_collection_}}),
      tool_call(5, "t", "api_update_request", Json{{"requestId", "no-such-request"}, {"name", "x"}}),
  }));
  (void)answer(1);
  (void)answer(2);
  ASSERT_TRUE(eventually([&] { return approvals().size() == 3; }));
  bool saw_url = false;
  for (const auto& event : approvals()) {
    const Json& request = event.payload;
    const Json shown = json::parse(request["newContent"].get<std::string>());
    if (shown.contains("url")) {
      saw_url = true;
      // The address it will reach, masked, and the saved request before.
      EXPECT_EQ(request["command"].get<std::string>().rfind("POST https://elsewhere.test/", 0), 0u)
          << request["command"];
      EXPECT_EQ(request["command"].get<std::string>().find("s3cr3t"), std::string::npos);
      EXPECT_NE(request["oldContent"].get<std::string>().find("https://api.example.test/{{token}}/items"),
                std::string::npos);
    }
    if (request["target"] == "no-such-request") EXPECT_EQ(request["oldContent"], nullptr);
    (void)ok("codex_respond_approval", Json{{"approvalId", request["id"]}, {"approved", false}});
  }
  EXPECT_TRUE(saw_url);
  for (int id : {3, 4, 5}) EXPECT_EQ(text_of(answer(id)), "Operação recusada pelo usuário.") << id;
}

// The bucket tools against the S3 fake, with the fake's own keys in a
// saved profile.
class BucketCallTest : public ToolCallTest {
 protected:
  void SetUp() override {
    ToolCallTest::SetUp();
    ASSERT_NE(fake_.port(), 0);
    app_->state->get<CodexS3Endpoint>()->set(
        std::make_shared<S3TestEndpoint>(S3TestEndpoint{fake_.base_url(), true, {}}));
  }
  std::string bucket_profile(const std::string& bucket) {
    const Json input{{"name", "Caixa"},
                     {"kind", "s3"},
                     {"bucket", bucket},
                     {"region", std::string(FakeS3::kRegion)},
                     {"accessKeyId", std::string(FakeS3::kAccessKey)},
                     {"secretAccessKey", std::string(FakeS3::kSecret)}};
    return ok("create_profile", Json{{"input", input}})["id"];
  }

  FakeS3 fake_{FakeS3::Options{.slow_seconds = 60}};
};

TEST_F(BucketCallTest, AWriteShowsTheObjectItWouldReplace) {
  const std::string profile = bucket_profile("caixa");
  const S3ConnectionConfig direct = fake_.config("caixa");
  struct Case {
    std::string key;
    std::optional<std::string> stored;  // none: no such object
    Json shown;                         // the approval's oldContent
    bool approve;
  };
  const std::string at_limit(2097152, 'a');
  const std::vector<Case> cases{
      {"texto.txt", "antigo ê", "antigo ê", true},
      // A new object: nothing to replace.
      {"novo.txt", std::nullopt, nullptr, true},
      // The preview takes what the read tool takes: 2 MiB whole, not the
      // agent's 48 KiB, and nothing for a larger or a binary object.
      {"limite.txt", at_limit, at_limit, false},
      {"grande.txt", std::string(2097153, 'a'), nullptr, false},
      {"binario", std::string("\xFF\xFE\x00\x01", 4), nullptr, false},
  };
  record_codex_conversation_owner(codex(), "b", "main", std::nullopt, false);
  Json calls = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].stored) put_s3_object_from_memory(direct, cases[i].key, *cases[i].stored);
    calls.push_back(tool_call(i + 1, "b", "bucket_write_text",
                              Json{{"profileId", profile}, {"key", cases[i].key}, {"content", "novo"}}));
  }
  send_from_program(calls);
  ASSERT_TRUE(eventually([&] { return approvals().size() == cases.size(); }));
  for (const auto& event : approvals()) {
    const Json& request = event.payload;
    EXPECT_EQ(event.window, "main");
    const auto found =
        std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return request["target"] == c.key; });
    ASSERT_NE(found, cases.end()) << request["target"];
    EXPECT_EQ(request["title"], "Permitir gravação no bucket?");
    EXPECT_EQ(request["description"], "O Codex quer criar ou substituir um objeto no bucket S3. Conexão: Caixa.");
    EXPECT_EQ(request["command"], nullptr);
    EXPECT_EQ(request["newContent"], "novo");
    EXPECT_EQ(request["oldContent"], found->shown) << found->key;
    EXPECT_EQ(request.dump().find(FakeS3::kSecret), std::string::npos);
    (void)ok("codex_respond_approval", Json{{"approvalId", request["id"]}, {"approved", found->approve}});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Json result = answer(i + 1);
    EXPECT_EQ(result["success"], c.approve) << c.key;
    if (c.approve) {
      EXPECT_EQ(read_s3_object_text(direct, c.key, 16), "novo") << c.key;
    } else if (c.stored && c.stored->size() == at_limit.size()) {
      EXPECT_EQ(read_s3_object_text(direct, c.key, at_limit.size()), *c.stored) << c.key;
    }
  }
}

// Trust that goes while a bucket call waits on a server that does not answer
// ends the call at once, and the agent is told why.
TEST_F(BucketCallTest, RevokedTrustStopsACallStalledOnTheServer) {
  const std::string profile = bucket_profile("lento");
  const auto ws = local_conversation("t", "main", true);
  send_from_program(Json::array({tool_call(1, "t", "bucket_list", Json{{"profileId", profile}})}));
  ASSERT_TRUE(eventually([&] { return !fake_.requests().empty(); }));
  restrict_folder(ws);
  const Json result = answer(1, 10s);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(text_of(result).rfind("Este workspace está aberto em modo restrito.", 0), 0u) << text_of(result);
}

}  // namespace
}  // namespace qv::test

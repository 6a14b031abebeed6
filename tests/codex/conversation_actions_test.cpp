// Archive, move, delete, checkpoints, reviews and the extensions inventory
// through the application on the scripted program: what each sends, what it
// leaves behind, and the refusals that stop it before anything is sent or
// changed.
#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/history_store.h"
#include "codex_fixture.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "profiles/profile_store.h"
#include "runtime/process.h"
#include "runtime/waits.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "state/app_state.h"
#include "support/services.h"
#include "text/uuid.h"

namespace qv::test {
namespace {

constexpr const char* kIntent = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr const char* kBusy = "Esta conversa do Codex já possui um turno em andamento.";
constexpr const char* kOtherWindow = "Permissão negada ao acessar \"conversa do Codex pertencente a outra janela\".";
constexpr const char* kNoConversation = "\"conversa do Codex\" não foi encontrado.";

void git(const std::filesystem::path& folder, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-C", folder.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.extra_env = {{"LC_ALL", "C"},
                    {"GIT_AUTHOR_NAME", "t"},
                    {"GIT_AUTHOR_EMAIL", "t@e"},
                    {"GIT_COMMITTER_NAME", "t"},
                    {"GIT_COMMITTER_EMAIL", "t@e"}};
  auto run = run_and_capture(spec, std::chrono::seconds(30));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 0) << run->stderr_bytes;
}

class CodexActions : public AppFixture {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_cache_ = old;
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    AppFixture::SetUp();
    CodexManager::Locations locations;
    locations.override_path = std::filesystem::path(QV_CODEX_FAKE_SERVER);
    locations.override_present = true;
    locations.shipped_version = "0.159.2";
    codex().set_locations(locations);
    methods_ = Json::object();
    methods_["account/read"] = signed_in("a@b.c");
    play();
  }
  void TearDown() override {
    restart();
    ::unsetenv("FAKE_CODEX_SCENARIO");
    if (saved_cache_) {
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    AppFixture::TearDown();
  }

  CodexManager& codex() { return *app_->state->get<CodexManager>(); }

  static Json signed_in(const std::string& email) {
    return Json{{"result", Json{{"account", Json{{"type", "chatgpt"}, {"email", email}}}}}};
  }
  // The program answers `method` with `reply` (or the replies in turn); the
  // running one is stopped so that the next request starts it on this script.
  void answer(const std::string& method, Json reply) {
    methods_[method] = std::move(reply);
    play();
    restart();
  }
  void restart() {
    std::shared_ptr<CodexConnection> connection;
    {
      std::lock_guard lock(codex().process_mutex);
      connection = std::move(codex().process);
    }
  }
  void play() {
    Json scenario = Json::object();
    scenario["methods"] = methods_;
    scenario["record"] = (dir_.path() / "received.jsonl").string();
    ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(scenario).c_str(), 1);
  }
  std::vector<Json> received() const {
    std::vector<Json> lines;
    std::ifstream in(dir_.path() / "received.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  std::vector<Json> requests(const std::string& method) const {
    std::vector<Json> found;
    for (const Json& line : received()) {
      if (line.is_object() && line.contains("method") && line["method"] == method) found.push_back(line);
    }
    return found;
  }

  static Json preferences() {
    return Json{{"model", "gpt-x"}, {"reasoningEffort", "high"}, {"serviceTier", nullptr}, {"approvalMode", "ask"}};
  }
  static Json thread_answer(const std::string& id) { return Json{{"result", Json{{"thread", Json{{"id", id}}}}}}; }

  // A local conversation started in a trusted folder, owned by `window`.
  std::string started(const std::string& id, const std::filesystem::path& folder, const std::string& window = "main",
                      Json extra = Json::object()) {
    answer("thread/start",
           Json{{"result", Json{{"thread", Json{{"id", id}}}, {"instructionSources", Json::array({"/a/AGENTS.md"})}}}});
    Json args = Json{{"workspace", folder.string()}, {"preferences", preferences()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return ok("codex_start_thread", args, window)["threadId"].get<std::string>();
  }

  std::optional<CodexConversationSummary> saved(const std::string& thread_id) {
    for (const auto& [account, conversations] : codex().history->snapshot().accounts) {
      for (const CodexConversationSummary& summary : conversations) {
        if (summary.thread_id == thread_id) return summary;
      }
    }
    return std::nullopt;
  }
  bool busy(const std::string& thread_id) { return conversation_has_turn(*codex().turns.lock(), thread_id); }
  std::string history_text() const {
    std::ifstream in(dir_.path() / "data" / "codex-history.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The library file can no longer be written: a folder stands where its
  // temporary copy goes.
  void break_history_file() {
    std::filesystem::create_directories(dir_.path() / "data" / "codex-history.json.tmp" / "x");
  }

  Json methods_;
  std::optional<std::string> saved_cache_;
};

// ---- archive and move ----

TEST_F(CodexActions, ArchiveAndMoveChangeOnlyTheirFlagAndProject) {
  const auto folder = this->folder("w");
  trust_local(folder);
  started("t-1", folder);
  const std::int64_t updated = saved("t-1")->updated_at;
  const std::string project_id =
      ok("codex_create_project", Json{{"name", "P"}, {"instructions", ""}, {"workspaceBindings", Json::array()}})["id"];

  EXPECT_TRUE(ok("codex_archive_thread", Json{{"threadId", "t-1"}, {"archived", true}}).is_null());
  EXPECT_TRUE(saved("t-1")->archived);
  // The same value again still succeeds and rewrites the file.
  std::filesystem::remove(dir_.path() / "data" / "codex-history.json");
  ok("codex_archive_thread", Json{{"threadId", "t-1"}, {"archived", true}});
  EXPECT_NE(history_text().find("\"archived\": true"), std::string::npos);

  ok("codex_move_thread_project", Json{{"threadId", "t-1"}, {"projectId", project_id}});
  EXPECT_EQ(saved("t-1")->project_id, project_id);
  // An archived project still receives conversations.
  ok("codex_update_project", Json{{"projectId", project_id},
                                  {"name", "P"},
                                  {"instructions", ""},
                                  {"workspaceBindings", Json::array()},
                                  {"archived", true},
                                  {"sortOrder", 0}});
  ok("codex_move_thread_project", Json{{"threadId", "t-1"}, {"projectId", nullptr}});
  EXPECT_FALSE(saved("t-1")->project_id);
  ok("codex_move_thread_project", Json{{"threadId", "t-1"}, {"projectId", project_id}});
  ok("codex_move_thread_project", Json{{"threadId", "t-1"}});
  EXPECT_FALSE(saved("t-1")->project_id);
  EXPECT_EQ(saved("t-1")->updated_at, updated);

  struct Refusal {
    const char* command;
    Json args;
    const char* message;
  };
  const Refusal refusals[] = {
      {"codex_archive_thread", Json{{"threadId", "t-x"}, {"archived", false}}, kNoConversation},
      {"codex_move_thread_project", Json{{"threadId", "t-x"}}, kNoConversation},
      // The project is checked first.
      {"codex_move_thread_project", Json{{"threadId", "t-x"}, {"projectId", "p-x"}},
       "\"projeto do Codex\" não foi encontrado."},
      {"codex_move_thread_project", Json{{"threadId", "t-1"}, {"projectId", project_id + " "}},
       "\"projeto do Codex\" não foi encontrado."},
  };
  for (const Refusal& refusal : refusals) {
    const Json refused = error(refusal.command, refusal.args);
    EXPECT_EQ(refused["kind"], "not_found") << refusal.args.dump();
    EXPECT_EQ(refused["message"], refusal.message) << refusal.args.dump();
  }
  // Another account does not see the conversation.
  answer("account/read", signed_in("outra@b.c"));
  for (const char* command : {"codex_archive_thread", "codex_delete_thread", "codex_create_checkpoint"}) {
    EXPECT_EQ(error(command, Json{{"threadId", "t-1"}, {"archived", false}})["message"], kNoConversation) << command;
  }
  EXPECT_TRUE(requests("thread/delete").empty());
  EXPECT_TRUE(requests("thread/fork").empty());
}

// ---- delete ----

TEST_F(CodexActions, ADeleteDropsEverythingHeldOfTheConversation) {
  const auto folder = this->folder("w");
  const std::string key = trust_local(folder);
  started("t-1", folder);
  answer("thread/fork", thread_answer("c-1"));
  ok("codex_create_checkpoint", Json{{"threadId", "t-1"}});
  codex().changes.record_turn_diff("t-1", "u-1", folder.string(), "diff --git a/x b/x\n");
  codex().turns.lock()->finished_early.push_back({"t-1", "u-7"});
  // The program asks for an approval in the conversation.
  Json approval = Json::object();
  approval["id"] = 900;
  approval["method"] = "item/commandExecution/requestApproval";
  approval["params"] = Json{{"threadId", "t-1"}, {"command", "ls"}};
  methods_["thread/delete"] = Json{{"result", Json::object()}, {"delay", 0.3}};
  answer("account/usage/read", Json{{"result", Json::object()}, {"after", Json::array({Json{{"send", approval}}})}});
  ok("codex_usage", Json::object());
  ASSERT_TRUE(eventually([&] { return events("codex://approval").size() == 1; }));
  const std::string approval_id = events("codex://approval")[0].payload["id"];

  // A turn that starts while the program deletes the thread goes with it.
  auto deleting = start("codex_delete_thread", Json{{"threadId", "t-1"}});
  ASSERT_TRUE(eventually([&] { return !requests("thread/delete").empty(); }));
  codex().turns.lock()->running[key].insert({"t-1", "u-3"});
  codex().turns.lock()->starting.insert("t-1");
  const CallAnswer deleted = deleting.get();
  EXPECT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_FALSE(busy("t-1"));
  const auto sent = requests("thread/delete");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write_compact(sent[0]["params"]), R"({"threadId":"t-1"})");
  EXPECT_FALSE(saved("t-1"));
  EXPECT_FALSE(codex_policy_of(codex(), "t-1"));
  EXPECT_FALSE(codex().changes.lookup("t-1", "u-1"));
  EXPECT_TRUE(codex().turns.lock()->finished_early.empty());
  // The checkpoint stays, still naming its source.
  ASSERT_TRUE(saved("c-1"));
  EXPECT_EQ(saved("c-1")->checkpoint_of, "t-1");
  EXPECT_TRUE(codex_policy_of(codex(), "c-1"));
  // The pending approval was declined and announced.
  EXPECT_TRUE(codex().approvals.lock()->empty());
  const auto resolved = events("codex://approval-resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].window, "main");
  EXPECT_EQ(resolved[0].payload["approvalId"], approval_id);
  ASSERT_TRUE(eventually([&] {
    for (const Json& line : received()) {
      if (line.value("id", Json()) == 900 && !line.contains("method")) return true;
    }
    return false;
  }));
  for (const Json& line : received()) {
    if (line.value("id", Json()) == 900 && !line.contains("method")) {
      EXPECT_EQ(line["result"]["decision"], "decline");
    }
  }
  EXPECT_FALSE(codex().turns.lock()->running.contains(key));
}

TEST_F(CodexActions, ADeleteThatIsRefusedOrFailsChangesNothing) {
  const auto folder = this->folder("w");
  trust_local(folder);
  started("t-1", folder);
  codex().changes.record_turn_diff("t-1", "u-1", folder.string(), "diff --git a/x b/x\n");

  // Unknown: the program is not asked.
  EXPECT_EQ(error("codex_delete_thread", Json{{"threadId", "t-x"}})["message"], kNoConversation);
  // Busy in each of its three ways.
  const std::function<void(CodexTurnRegistry&, bool)> busy_ways[] = {
      [](CodexTurnRegistry& r, bool on) { on ? void(r.starting.insert("t-1")) : void(r.starting.erase("t-1")); },
      [](CodexTurnRegistry& r, bool on) {
        on ? void(r.unacknowledged.insert("t-1")) : void(r.unacknowledged.erase("t-1"));
      },
      [](CodexTurnRegistry& r, bool on) {
        on ? void(r.running["k"].insert({"t-1", "u-2"})) : void(r.running.erase("k"));
      },
  };
  for (const auto& way : busy_ways) {
    way(*codex().turns.lock(), true);
    EXPECT_EQ(error("codex_delete_thread", Json{{"threadId", "t-1"}})["message"], kBusy);
    EXPECT_EQ(error("codex_create_checkpoint", Json{{"threadId", "t-1"}})["message"], kBusy);
    way(*codex().turns.lock(), false);
  }
  // Another window's conversation, and one that nobody owns.
  EXPECT_EQ(error("codex_delete_thread", Json{{"threadId", "t-1"}}, "other")["message"], kOtherWindow);
  (*codex().policies.lock())["t-1"].owner_label.clear();
  EXPECT_EQ(error("codex_delete_thread", Json{{"threadId", "t-1"}})["kind"], "permission_denied");
  (*codex().policies.lock())["t-1"].owner_label = "main";
  EXPECT_TRUE(requests("thread/delete").empty());

  // The program refuses: everything stays.
  answer("thread/delete", Json{{"error", Json{{"code", -32600}, {"message", "thread ocupado"}}}});
  const Json refused = error("codex_delete_thread", Json{{"threadId", "t-1"}});
  EXPECT_EQ(refused["message"], "thread ocupado");
  EXPECT_EQ(requests("thread/delete").size(), 1u);
  EXPECT_TRUE(saved("t-1"));
  EXPECT_TRUE(codex_policy_of(codex(), "t-1"));
  EXPECT_TRUE(codex().changes.lookup("t-1", "u-1"));

  // The library cannot be written: the program and the registry have let go
  // of it, the tracked changes remain and the failure is reported.
  answer("thread/delete", Json{{"result", Json::object()}});
  break_history_file();
  EXPECT_FALSE(call("codex_delete_thread", Json{{"threadId", "t-1"}}).ok);
  EXPECT_FALSE(codex_policy_of(codex(), "t-1"));
  EXPECT_TRUE(codex().changes.lookup("t-1", "u-1"));
  EXPECT_FALSE(saved("t-1"));
  // The registry's lock stays usable.
  EXPECT_FALSE(busy("t-1"));
}

// ---- checkpoints ----

TEST_F(CodexActions, ACheckpointForksTheConversationAndCopiesItsContext) {
  const auto folder = this->folder("w");
  const std::string key = trust_local(folder);
  started("t-1", folder);
  ok("codex_archive_thread", Json{{"threadId", "t-1"}, {"archived", true}});
  (*codex().policies.lock())["t-1"].browser_control = true;
  (*codex().policies.lock())["t-1"].browser_session_id = "b-1";

  answer("thread/fork", Json::array({Json{{"result", Json{{"thread", Json{{"id", "c-1"}}},
                                                          {"instructionSources", Json::array({"/b/AGENTS.md"})}}}},
                                     thread_answer("c-2")}));
  const Json result = ok("codex_create_checkpoint", Json{{"threadId", "t-1"}});
  const auto forks = requests("thread/fork");
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(json::write_compact(forks[0]["params"]), R"({"ephemeral":false,"excludeTurns":true,"threadId":"t-1"})");
  const Json checkpoint = result["checkpoint"];
  EXPECT_EQ(checkpoint["threadId"], "c-1");
  EXPECT_EQ(checkpoint["title"], "Checkpoint · Nova conversa");
  EXPECT_EQ(checkpoint["checkpointOf"], "t-1");
  EXPECT_EQ(checkpoint["archived"], false);
  EXPECT_EQ(checkpoint["workspace"], folder.string());
  EXPECT_EQ(result.size(), 1u);

  const auto copy = codex_policy_of(codex(), "c-1");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->owner_label, "main");
  EXPECT_EQ(copy->lease_key, key);
  EXPECT_EQ(copy->local_root, folder.string());
  EXPECT_TRUE(copy->browser_control);
  EXPECT_EQ(copy->browser_session_id, "b-1");
  EXPECT_EQ(copy->instruction_sources, std::vector<std::string>{"/b/AGENTS.md"});
  // The source is untouched.
  EXPECT_EQ(codex_policy_of(codex(), "t-1")->instruction_sources, std::vector<std::string>{"/a/AGENTS.md"});
  EXPECT_TRUE(saved("t-1")->archived);

  // A checkpoint of the checkpoint names it, not the first conversation, and
  // belongs to the same window.
  const Json second = ok("codex_create_checkpoint", Json{{"threadId", "c-1"}});
  EXPECT_EQ(second["checkpoint"]["checkpointOf"], "c-1");
  EXPECT_EQ(second["checkpoint"]["title"], "Checkpoint · Checkpoint · Nova conversa");
  EXPECT_TRUE(codex_policy_of(codex(), "c-2")->instruction_sources.empty());
  EXPECT_EQ(error("codex_create_checkpoint", Json{{"threadId", "c-2"}}, "other")["message"], kOtherWindow);
}

TEST_F(CodexActions, ACheckpointIsRefusedBeforeTheForkOrFailsOnItsAnswer) {
  const auto folder = this->folder("w");
  trust_local(folder);
  started("t-1", folder);

  // Saved but not opened since the start: nothing is sent.
  codex().policies.lock()->erase("t-1");
  const Json closed = error("codex_create_checkpoint", Json{{"threadId", "t-1"}});
  EXPECT_EQ(closed["kind"], "validation");
  EXPECT_EQ(closed["message"], "Abra esta conversa no contexto atual antes de criar um checkpoint.");
  started("t-1", folder);
  // Another window's conversation.
  EXPECT_EQ(error("codex_create_checkpoint", Json{{"threadId", "t-1"}}, "other")["message"], kOtherWindow);
  // Its workspace lost its trust.
  ok("workspace_trust_open_restricted", Json{{"descriptor", Json{{"kind", "local"}, {"path", folder.string()}}}});
  EXPECT_EQ(error("codex_create_checkpoint", Json{{"threadId", "t-1"}})["kind"], "workspace_untrusted");
  EXPECT_TRUE(requests("thread/fork").empty());
  trust_local(folder);
  (*codex().policies.lock())["t-1"].lease_key.reset();

  struct Case {
    const char* name;
    Json reply;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {"refused", Json{{"error", Json{{"code", 1}, {"message", "sem fork"}}}}, "internal", "sem fork"},
      {"no thread", Json{{"result", Json{{"id", "c-9"}}}}, "internal", "O Codex não retornou o checkpoint criado."},
      {"not an object", Json{{"result", Json::array()}}, "internal", "O Codex não retornou o checkpoint criado."},
      {"no id", Json{{"result", Json{{"thread", Json{{"id", 5}}}}}}, "internal", "Resposta do Codex sem o campo id."},
      {"silence", Json{{"silent", true}}, "timeout", "O servidor não respondeu a tempo."},
  };
  for (const Case& c : cases) {
    answer("thread/fork", c.reply);
    // Only the silent answer waits out the request's limit, shortened for it
    // alone: the other requests keep theirs, so a slow fake never times out.
    const bool silent = c.reply.contains("silent");
    if (silent) override_wait(kCodexRequestWait.name, std::chrono::milliseconds(300));
    const Json refused = error("codex_create_checkpoint", Json{{"threadId", "t-1"}});
    if (silent) override_wait(kCodexRequestWait.name, std::nullopt);
    EXPECT_EQ(refused["kind"], c.kind) << c.name;
    EXPECT_EQ(refused["message"], c.message) << c.name;
    EXPECT_TRUE(requests("thread/delete").empty()) << c.name;
  }
  EXPECT_EQ(codex().policies.lock()->size(), 1u);
  EXPECT_EQ(codex().history->snapshot().accounts.begin()->second.size(), 1u);

  // The library cannot be written: the fork is deleted again and gets no
  // policy.
  answer("thread/fork", thread_answer("c-1"));
  break_history_file();
  EXPECT_FALSE(call("codex_create_checkpoint", Json{{"threadId", "t-1"}}).ok);
  const auto undone = requests("thread/delete");
  ASSERT_EQ(undone.size(), 1u);
  EXPECT_EQ(undone[0]["params"]["threadId"], "c-1");
  EXPECT_FALSE(codex_policy_of(codex(), "c-1"));
}

// ---- review ----

class CodexReview : public CodexActions {
 protected:
  void SetUp() override {
    CodexActions::SetUp();
    repo_ = folder("repo");
    git(repo_, {"init", "-q"});
    std::ofstream(repo_ / "a.txt") << "um\n";
    git(repo_, {"add", "a.txt"});
    git(repo_, {"commit", "-q", "-m", "início"});
    std::ofstream(repo_ / "a.txt") << "dois\n";
    key_ = trust_local(repo_);
    started("t-1", repo_);
  }
  static Json review_args(const std::string& thread_id = "t-1", const std::string& intent = kIntent) {
    return Json{{"threadId", thread_id}, {"userIntentId", intent}};
  }
  static Json acknowledged(const std::string& review_thread, const std::string& turn_id) {
    return Json{{"result", Json{{"reviewThreadId", review_thread}, {"turn", Json{{"id", turn_id}}}}}};
  }
  std::filesystem::path repo_;
  std::string key_;
};

TEST_F(CodexReview, AReviewIsATurnOfTheConversation) {
  answer("review/start", acknowledged("t-1", "r-1"));
  log::Capture capture;
  EXPECT_EQ(json::write_compact(ok("codex_review_uncommitted", review_args("t-1", "{" + std::string(kIntent) + "}"))),
            R"({"turnId":"r-1"})");
  // The ledger describes the review with its fixed record.
  const auto ledger = capture.with_message("ledger sanitizado de turn Codex");
  ASSERT_FALSE(ledger.empty());
  EXPECT_EQ(*ledger[0].field("method"), "review/start");
  EXPECT_EQ(*ledger[0].field("origin"), "review");
  EXPECT_EQ(*ledger[0].field("model"), "review");
  EXPECT_EQ(*ledger[0].field("reasoning"), "runtime");
  EXPECT_EQ(*ledger[0].field("service_tier"), "default");
  EXPECT_EQ(*ledger[0].field("config_source"), "review-route");
  EXPECT_EQ(*ledger[0].field("user_intent_id"), "{" + std::string(kIntent) + "}");
  const auto sent = requests("review/start");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write_compact(sent[0]["params"]),
            R"({"delivery":"inline","target":{"type":"uncommittedChanges"},"threadId":"t-1"})");
  EXPECT_TRUE(codex().turns.lock()->running[key_].contains(CodexTurnPair{"t-1", "r-1"}));
  // Running now: a second review, a checkpoint and a delete are refused.
  for (const char* command : {"codex_review_uncommitted", "codex_create_checkpoint", "codex_delete_thread"}) {
    EXPECT_EQ(error(command, review_args())["message"], kBusy) << command;
  }
  EXPECT_EQ(requests("review/start").size(), 1u);
  // The saved conversation is not touched.
  EXPECT_EQ(saved("t-1")->title, "Nova conversa");
}

TEST_F(CodexReview, RefusalsComeBeforeTheProgramIsAskedAndLeaveTheConversationFree) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json args;
    const char* window;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {"intent", [] {}, review_args("t-x", "abc"), "main", "validation", "Identidade da intenção Codex inválida."},
      {"not open", [this] { codex().policies.lock()->erase("t-1"); }, review_args(), "main", "not_found",
       "\"conversa ativa do Codex\" não foi encontrado."},
      {"other window", [] {}, review_args(), "other", "permission_denied", kOtherWindow},
      {"a profile", [this] { (*codex().policies.lock())["t-1"].profile_id = "p-1"; }, review_args(), "main",
       "validation", "A revisão integrada está disponível somente para workspaces Git locais."},
      {"no local folder", [this] { (*codex().policies.lock())["t-1"].local_root.reset(); }, review_args(), "main",
       "validation", "A revisão integrada está disponível somente para workspaces Git locais."},
      {"untrusted",
       [this] {
         ok("workspace_trust_open_restricted", Json{{"descriptor", Json{{"kind", "local"}, {"path", repo_.string()}}}});
       },
       review_args(), "main", "workspace_untrusted", "Este workspace está aberto em modo restrito."},
  };
  for (const Case& c : cases) {
    started("t-1", repo_);
    trust_local(repo_);
    c.arrange();
    const Json refused = error("codex_review_uncommitted", c.args, c.window);
    EXPECT_EQ(refused["kind"], c.kind) << c.name;
    EXPECT_EQ(refused["message"], c.message) << c.name;
    EXPECT_FALSE(busy("t-1")) << c.name;
  }
  EXPECT_TRUE(requests("review/start").empty());
}

TEST_F(CodexReview, AnswersThatDoNotStartTheReviewFreeOrBlockTheConversation) {
  struct Case {
    const char* name;
    Json reply;
    const char* message;
  };
  const Case cases[] = {
      {"another thread", acknowledged("t-2", "r-1"), "O Codex iniciou a revisão fora da conversa ativa."},
      {"no thread", Json{{"result", Json{{"turn", Json{{"id", "r"}}}}}},
       "Resposta do Codex sem o campo reviewThreadId."},
      {"no turn", Json{{"result", Json{{"reviewThreadId", "t-1"}}}}, "O Codex não retornou o turno de revisão."},
      {"no turn id", Json{{"result", Json{{"reviewThreadId", "t-1"}, {"turn", Json::object()}}}},
       "Resposta do Codex sem o campo id."},
      {"refused", Json{{"error", Json{{"code", 1}, {"message", "sem revisão"}}}}, "sem revisão"},
  };
  for (const Case& c : cases) {
    answer("review/start", c.reply);
    const Json refused = error("codex_review_uncommitted", review_args());
    EXPECT_EQ(refused["kind"], "internal") << c.name;
    EXPECT_EQ(refused["message"], c.message) << c.name;
    EXPECT_FALSE(busy("t-1")) << c.name;
  }

  // A lost acknowledgement blocks every later start on the conversation.
  override_wait("codex.request", std::chrono::milliseconds(300));
  answer("review/start", Json{{"silent", true}});
  const Json lost = error("codex_review_uncommitted", review_args());
  EXPECT_EQ(lost["kind"], "outcome_unknown");
  EXPECT_TRUE(busy("t-1"));
  for (const char* command : {"codex_review_uncommitted", "codex_create_checkpoint", "codex_delete_thread"}) {
    EXPECT_EQ(error(command, review_args())["message"], kBusy) << command;
  }
}

// ---- extensions ----

class CodexExtensionsCommand : public CodexActions {
 protected:
  static Json inventory_args(const std::filesystem::path& folder, Json extra = Json::object()) {
    Json args = Json{{"workspace", folder.string()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return args;
  }
  void full_inventory() {
    methods_["skills/list"] = Json{{"generate", Json{{"skills", Json::array({60, 60})},
                                                     {"descriptions", Json::array({240, 241})},
                                                     {"errors", Json::array({1, 2})}}}};
    methods_["hooks/list"] = Json{{"generate", Json{{"hooks", Json::array({2})}, {"warnings", Json::array({3})}}}};
    Json pages = Json::array();
    for (int i = 0; i < 5; ++i) {
      pages.push_back(Json{{"generate", Json{{"mcp", 5}, {"first", i * 5}, {"cursor", "c" + std::to_string(i)}}}});
    }
    answer("mcpServerStatus/list", pages);
  }
};

TEST_F(CodexExtensionsCommand, TheInventoryOfALocalFolder) {
  const auto folder = this->folder("w");
  trust_local(folder);
  started("t-1", folder);
  full_inventory();
  const Json inventory = ok("codex_extensions", inventory_args(folder, Json{{"threadId", "t-1"}}));
  EXPECT_EQ(inventory["instructionSources"], Json::array({"/a/AGENTS.md"}));
  EXPECT_EQ(inventory["skills"].size(), 100u);
  EXPECT_EQ(inventory["skills"][0]["description"].get<std::string>().size(), 240u);
  EXPECT_EQ(inventory["skills"][1]["description"], std::string(240, 'd') + "\u2026");
  EXPECT_EQ(inventory["skills"][0]["scope"], "repo");
  EXPECT_EQ(inventory["hooks"].size(), 2u);
  EXPECT_EQ(inventory["mcpServers"].size(), 25u);
  EXPECT_EQ(inventory["mcpServers"][24]["name"], "m24");
  EXPECT_EQ(inventory["mcpServers"][0]["toolCount"], 2);
  EXPECT_EQ(inventory["skillErrorCount"], 3);
  EXPECT_EQ(inventory["hookWarningCount"], 3);
  EXPECT_EQ(inventory["builtInToolCount"], 33);
  EXPECT_EQ(inventory["truncated"], true);
  EXPECT_EQ(json::write_compact(requests("skills/list").at(0)["params"]),
            json::write_compact(Json{{"cwds", Json::array({folder.string()})}, {"forceReload", true}}));
  EXPECT_EQ(json::write_compact(requests("hooks/list").at(0)["params"]),
            json::write_compact(Json{{"cwds", Json::array({folder.string()})}}));
  EXPECT_EQ(requests("mcpServerStatus/list").size(), 5u);

  // Without a conversation, with one not opened since the start, or with
  // another window's, the instruction sources are empty.
  for (const Json& extra : {Json::object(), Json{{"threadId", "t-x"}}}) {
    EXPECT_EQ(ok("codex_extensions", inventory_args(folder, extra))["instructionSources"], Json::array());
  }
  EXPECT_EQ(ok("codex_extensions", inventory_args(folder, Json{{"threadId", "t-1"}}), "other")["instructionSources"],
            Json::array());
  // A bucket profile: no lease, the local folder is inventoried.
  ProfileInput input;
  input.name = "Bucket";
  input.kind = ProfileKind::S3;
  input.bucket = "b";
  const std::string bucket = app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
  const auto plain = this->folder("plain");
  ok("codex_extensions", inventory_args(plain, Json{{"selectedProfileId", bucket}}));
  EXPECT_EQ(requests("hooks/list").back()["params"]["cwds"], Json::array({plain.string()}));
}

TEST_F(CodexExtensionsCommand, TheFirstFailureEndsTheInventory) {
  const auto folder = this->folder("w");
  trust_local(folder);
  // An untrusted folder stops it before the program is started.
  const auto closed = this->folder("closed");
  EXPECT_EQ(error("codex_extensions", inventory_args(closed))["kind"], "workspace_untrusted");
  EXPECT_FALSE(current_codex_connection(codex()));

  // Hooks fail while skills are answered only after them and the servers
  // never: the command ends at once, the other requests leave the pending
  // set and the late answer finds nothing waiting.
  methods_["skills/list"] = Json{{"result", Json{{"data", Json::array()}}}, {"defer", true}};
  methods_["mcpServerStatus/list"] = Json{{"silent", true}};
  answer("hooks/list", Json{{"error", Json{{"code", 1}, {"message", "hooks quebrados"}}}});
  const Json refused = error("codex_extensions", inventory_args(folder));
  EXPECT_EQ(refused["message"], "hooks quebrados");
  const auto connection = current_codex_connection(codex());
  ASSERT_TRUE(connection);
  EXPECT_TRUE(eventually([&] { return connection->pending_requests() == 0; }));
  // Abandoned, not timed out.
  EXPECT_EQ(connection->request_timeouts.load(), 0u);
  // The session goes on serving.
  methods_.erase("skills/list");
  methods_.erase("mcpServerStatus/list");
  methods_["hooks/list"] = Json{{"result", Json::object()}};
  answer("mcpServerStatus/list", Json{{"result", Json{{"data", Json{}}}}});
  // A page without a data array fails the whole inventory.
  EXPECT_EQ(error("codex_extensions", inventory_args(folder))["message"], "O Codex não retornou o inventário MCP.");
  EXPECT_EQ(requests("skills/list").size(), 2u);
}

TEST_F(CodexExtensionsCommand, TrustRevokedMeanwhileReplacesTheInventory) {
  const auto folder = this->folder("w");
  const std::string key = trust_local(folder);
  methods_["mcpServerStatus/list"] = Json{{"result", Json{{"data", Json::array()}}}};
  answer("skills/list", Json{{"result", Json::object()}, {"delay", 0.5}});
  auto pending = start("codex_extensions", inventory_args(folder));
  ASSERT_TRUE(eventually([&] { return !requests("skills/list").empty(); }));
  ok("workspace_trust_revoke", Json{{"workspaceId", key}});
  const CallAnswer answer = pending.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["kind"], "workspace_untrusted") << answer.value.dump();
}

// SSH contexts on the sshd of scripts/test-services: a session of another
// window is refused before the program is asked; the window's own session is
// inventoried in a fresh isolated folder, and its conversations get no review.
TEST_F(CodexExtensionsCommand, SshContextsAreRefusedOrIsolated) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
  const SshdLogin login = sshd_login();
  const std::filesystem::path root = std::filesystem::path(login.home) / ("qv-codex-" + text::new_uuid_v4());
  std::filesystem::create_directories(root);
  ProfileInput input;
  input.name = "Servidor";
  input.kind = ProfileKind::Ssh;
  input.host = login.host;
  input.port = login.port;
  input.username = login.user;
  const std::string profile = app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
  // A connected session of the profile with its file channel, as `connect`
  // leaves it.
  auto client = sshd_connection(login);
  SftpStartResult sftp = open_sftp_subsystem(*client, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  app_->state->get<SshSessionRegistry>()->sessions->write([&](auto& entries) {
    SshSessionEntry entry;
    entry.owner_window = "main";
    entry.profile_id = profile;
    entry.client = client;
    entry.sftp = sftp.client;
    entry.initial_path = sftp.initial_path;
    entries.insert_or_assign("s-1", std::move(entry));
    return 0;
  });
  ok("workspace_trust_grant",
     Json{{"descriptor", Json{{"kind", "ssh"}, {"sessionId", "s-1"}, {"path", root.string()}}}});
  const Json args =
      inventory_args(dir_.path(), Json{{"selectedProfileId", profile}, {"remoteWorkspaceRoot", root.string()}});
  answer("mcpServerStatus/list", Json{{"result", Json{{"data", Json::array()}}}});

  const Json refused = error("codex_extensions", args, "other");
  EXPECT_EQ(refused["message"], "\"sessão SSH\" não foi encontrado.");
  EXPECT_FALSE(current_codex_connection(codex()));

  ok("codex_extensions", args);
  ok("codex_extensions", args);
  const auto listed = requests("skills/list");
  ASSERT_EQ(listed.size(), 2u);
  const std::filesystem::path isolated = listed[0]["params"]["cwds"][0].get<std::string>();
  EXPECT_EQ(isolated.parent_path(),
            std::filesystem::canonical(dir_.path() / "cache") / "com.quorvalent.app" / "codex-remote");
  EXPECT_TRUE(std::filesystem::is_directory(isolated));
  EXPECT_TRUE(std::filesystem::is_empty(isolated));
  EXPECT_NE(listed[1]["params"]["cwds"][0], listed[0]["params"]["cwds"][0]);

  // A conversation over this connection is not reviewed.
  answer("thread/start", Json{{"result", Json{{"thread", Json{{"id", "t-ssh"}}}}}});
  Json start = args;
  start["preferences"] = preferences();
  ok("codex_start_thread", start);
  const Json review = error("codex_review_uncommitted", Json{{"threadId", "t-ssh"}, {"userIntentId", kIntent}});
  EXPECT_EQ(review["message"], "A revisão integrada está disponível somente para workspaces Git locais.");
  EXPECT_TRUE(requests("review/start").empty());

  close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, "main");
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// The real program, pinned in tests/services/codex, offline: a local folder
// has its bundled skill, no hooks and no servers.
TEST_F(CodexExtensionsCommand, TheRealProgramOfflineListsALocalFolder) {
  QV_USE_PINNED_CODEX_PROGRAM(codex());
  const auto folder = this->folder("real");
  trust_local(folder);
  const Json inventory = ok("codex_extensions", inventory_args(folder));
  EXPECT_FALSE(inventory["skills"].empty()) << inventory.dump();
  for (const Json& skill : inventory["skills"]) EXPECT_FALSE(skill["name"].get<std::string>().empty());
  EXPECT_EQ(inventory["hooks"], Json::array());
  EXPECT_EQ(inventory["mcpServers"], Json::array());
  EXPECT_EQ(inventory["builtInToolCount"], 33);
  EXPECT_EQ(inventory["instructionSources"], Json::array());
}

}  // namespace
}  // namespace qv::test

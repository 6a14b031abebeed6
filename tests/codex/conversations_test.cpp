// Conversations through the application on the scripted program: what a
// start, a resume and a turn send, read back and record, the refusals that
// stop them before the program is asked, and the undoing of a turn's local
// changes by git on real repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app_fixture.h"
#include "codex/codex_manager.h"
#include "codex/connection.h"
#include "codex/conversations.h"
#include "codex/conversation_context.h"
#include "codex/history_store.h"
#include "codex/preambles.h"
#include "codex/standing_instructions.h"
#include "codex/tool_catalogue.h"
#include "codex_fixture.h"
#include "devtools/chromium.h"
#include "json/parse.h"
#include "json/write.h"
#include "logging/log.h"
#include "profiles/profile_store.h"
#include "runtime/process.h"
#include "state/app_state.h"
#include "support/env_override.h"
#include "support/scripted_http_server.h"
#include "support/services.h"
#include "workbench_tools.h"

namespace qv::test {
namespace {

constexpr const char* kIntent = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr const char* kBusy = "Esta conversa do Codex já possui um turno em andamento.";

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// git in `folder`; its standard output. A failure fails the test.
std::string git(const std::filesystem::path& folder, std::vector<std::string> args) {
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
  EXPECT_TRUE(run.ok());
  if (!run.ok()) return {};
  EXPECT_EQ(run->exit_code, 0) << run->stderr_bytes;
  return run->stdout_bytes;
}

class CodexConversations : public AppFixture {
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
    methods_["account/read"] = Json{{"result", Json{{"account", Json{{"type", "chatgpt"}, {"email", "a@b.c"}}}}}};
    play();
  }
  void TearDown() override {
    std::shared_ptr<CodexConnection> connection;
    {
      std::lock_guard lock(codex().process_mutex);
      connection = std::move(codex().process);
    }
    connection.reset();
    ::unsetenv("FAKE_CODEX_SCENARIO");
    if (saved_cache_) {
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    AppFixture::TearDown();
  }

  CodexManager& codex() { return *app_->state->get<CodexManager>(); }

  // The program answers `method` with `reply` (or the list of replies in
  // turn). The program reads its script when it starts, so the one running
  // is stopped and the next request starts it again.
  void answer(const std::string& method, Json reply) {
    methods_[method] = std::move(reply);
    play();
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
  // Each request the program read for the method, in order.
  std::vector<Json> requests(const std::string& method) const {
    std::vector<Json> found;
    std::ifstream in(dir_.path() / "received.jsonl");
    for (std::string line; std::getline(in, line);) {
      const Json value = json::parse(line);
      if (value.is_object() && value.contains("method") && value["method"] == method) found.push_back(value);
    }
    return found;
  }

  static Json preferences(const std::string& mode = "ask") {
    return Json{{"model", "gpt-x"}, {"reasoningEffort", "high"}, {"serviceTier", nullptr}, {"approvalMode", mode}};
  }
  static Json start_args(const std::string& workspace, Json extra = Json::object()) {
    Json args = Json{{"workspace", workspace}, {"preferences", preferences()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return args;
  }
  static Json thread_answer(const std::string& id) { return Json{{"result", Json{{"thread", Json{{"id", id}}}}}}; }

  // A local conversation started in a trusted folder, owned by `window`.
  std::string started(const std::string& id, const std::filesystem::path& folder, const std::string& window = "main") {
    answer("thread/start", thread_answer(id));
    const Json result = ok("codex_start_thread", start_args(folder.string()), window);
    return result["threadId"].get<std::string>();
  }

  Json send_args(const std::string& thread_id, const std::string& workspace, Json extra = Json::object()) {
    Json args = Json{{"threadId", thread_id},
                     {"message", "  olá mundo  "},
                     {"attachmentPaths", Json::array()},
                     {"workspace", workspace},
                     {"preferences", preferences()},
                     {"browserControlEnabled", false},
                     {"userIntentId", kIntent},
                     {"origin", "manual"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return args;
  }

  Profile add_profile(ProfileKind kind, const std::string& name) {
    ProfileInput input;
    input.name = name;
    input.kind = kind;
    if (kind == ProfileKind::S3) input.bucket = "b";
    return app_->state->get<ProfileStore>()->new_profile_record(input, false);
  }

  std::optional<CodexConversationSummary> saved(const std::string& thread_id) {
    for (const auto& [account, conversations] : codex().history->snapshot().accounts) {
      for (const CodexConversationSummary& summary : conversations) {
        if (summary.thread_id == thread_id) return summary;
      }
    }
    return std::nullopt;
  }

  bool running(const std::string& thread_id) { return conversation_has_turn(*codex().turns.lock(), thread_id); }

  Json methods_;
  std::optional<std::string> saved_cache_;
};

TEST_F(CodexConversations, AStartSendsTheThreadAndRecordsIt) {
  const auto folder = this->folder("projeto");
  const std::string key = trust_local(folder);
  answer("thread/start", Json{{"result", Json{{"thread", Json{{"id", "t-1"}}},
                                              {"instructionSources", Json::array({"AGENTS.md", " ", "AGENTS.md"})}}}});
  const Json result = ok("codex_start_thread", start_args(folder.string(), Json{{"remoteLocation", "ignored"}}));
  EXPECT_EQ(json::write_compact(result), json::write_compact(Json{{"threadId", "t-1"},
                                                                  {"model", "Codex"},
                                                                  {"cwd", folder.string()},
                                                                  {"instructionSources", Json::array({"AGENTS.md"})}}));

  const auto sent = requests("thread/start");
  ASSERT_EQ(sent.size(), 1u);
  const Json& params = sent[0]["params"];
  std::vector<std::string> keys;
  for (auto it = params.begin(); it != params.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"approvalPolicy", "approvalsReviewer", "config", "cwd",
                                            "developerInstructions", "dynamicTools", "model", "personality", "sandbox",
                                            "serviceName", "serviceTier"}));
  EXPECT_EQ(params["developerInstructions"], std::string(codex_developer_instructions()));
  EXPECT_EQ(params["dynamicTools"], build_codex_tool_catalogue(offered_agent_tools()));
  EXPECT_EQ(params["cwd"], folder.string());
  EXPECT_EQ(params["serviceTier"], nullptr);
  EXPECT_EQ(params["serviceName"], "quorvalent");
  EXPECT_EQ(json::write_compact(params["config"]),
            R"({"model_reasoning_effort":"high","model_reasoning_summary":"auto"})");

  const auto policy = codex_policy_of(codex(), "t-1");
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->owner_label, "main");
  EXPECT_EQ(policy->lease_key, key);
  EXPECT_EQ(policy->local_root, folder.string());
  EXPECT_FALSE(policy->remote_root);
  EXPECT_EQ(policy->instruction_sources, std::vector<std::string>{"AGENTS.md"});
  const auto summary = saved("t-1");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->title, "Nova conversa");
  EXPECT_EQ(summary->context_label, "projeto");
  EXPECT_EQ(summary->workspace, folder.string());
  EXPECT_FALSE(summary->profile_id);
}

TEST_F(CodexConversations, ApprovalModesReachTheThreadAndThePolicy) {
  const auto folder = this->folder("modos");
  trust_local(folder);
  const struct {
    std::string mode;
    std::string sandbox;
    std::string policy;
    bool full_access;
  } cases[] = {{"full", "danger-full-access", "never", true},
               {"ask", "workspace-write", "untrusted", false},
               {"balanced", "workspace-write", "on-request", false}};
  for (const auto& c : cases) {
    answer("thread/start", Json{{"result", Json{{"thread", Json{{"id", "t-" + c.mode}}}, {"model", "m2"}}}});
    Json args = start_args(folder.string());
    args["preferences"] = preferences(c.mode);
    args["preferences"]["serviceTier"] = "fast";
    EXPECT_EQ(ok("codex_start_thread", args)["model"], "m2");
    const Json params = requests("thread/start").back()["params"];
    EXPECT_EQ(params["sandbox"], c.sandbox) << c.mode;
    EXPECT_EQ(params["approvalPolicy"], c.policy) << c.mode;
    EXPECT_EQ(params["serviceTier"], "fast");
    EXPECT_EQ(codex_policy_of(codex(), "t-" + c.mode)->full_access, c.full_access) << c.mode;
  }
}

TEST_F(CodexConversations, AStartIsRefusedBeforeTheProgramIsAsked) {
  const auto trusted = this->folder("confiavel");
  trust_local(trusted);
  const auto untrusted = this->folder("restrita");
  const Profile ssh = add_profile(ProfileKind::Ssh, "Servidor");
  Json bad_preferences = start_args(trusted.string());
  bad_preferences["preferences"]["model"] = " ";
  const struct {
    const char* name;
    Json args;
    std::string kind;
    std::string message;
  } cases[] = {
      {"untrusted folder", start_args(untrusted.string()), "workspace_untrusted",
       "Este workspace está aberto em modo restrito."},
      {"blank preference", bad_preferences, "validation", "Escolha um modelo do Codex."},
      {"missing profile", start_args(trusted.string(), Json{{"selectedProfileId", "nope"}}), "not_found",
       "\"perfil\" não foi encontrado."},
      {"ssh without session", start_args(trusted.string(), Json{{"selectedProfileId", ssh.id}}), "not_found",
       "\"sessão SSH\" não foi encontrado."},
      {"api client in a missing folder",
       start_args((trusted / "nada").string(), Json{{"applicationContext", "api-client"}}), "validation",
       "A pasta de trabalho escolhida nao existe ou nao esta acessivel."},
  };
  for (const auto& c : cases) {
    const Json refused = error("codex_start_thread", c.args);
    EXPECT_EQ(refused["kind"], c.kind) << c.name;
    EXPECT_EQ(refused["message"], c.message) << c.name;
  }
  EXPECT_TRUE(requests("thread/start").empty());
  // A wrongly typed argument is the shell's argument error.
  const Json typed = error("codex_start_thread", start_args(trusted.string(), Json{{"remoteLocation", 5}}));
  ASSERT_TRUE(typed.is_string());
  EXPECT_TRUE(typed.get<std::string>().starts_with("invalid args `remoteLocation` for command `codex_start_thread`"));
}

TEST_F(CodexConversations, ApiClientAndBucketContexts) {
  const auto folder = this->folder("api");
  const Profile bucket = add_profile(ProfileKind::S3, "Meu bucket");
  answer("thread/start", thread_answer("t-api"));
  // Not trusted, and a profile that does not exist: the API client looks at neither.
  ok("codex_start_thread",
     start_args(folder.string(), Json{{"applicationContext", "api-client"}, {"selectedProfileId", "nope"}}));
  EXPECT_EQ(saved("t-api")->context_label, "Cliente de API");
  EXPECT_EQ(saved("t-api")->workspace, folder.string());
  EXPECT_FALSE(codex_policy_of(codex(), "t-api")->lease_key);

  answer("thread/start", Json{{"result", Json{{"thread", Json{{"id", "t-s3"}}}, {"cwd", nullptr}}}});
  const Json result = ok("codex_start_thread", start_args(folder.string(), Json{{"selectedProfileId", bucket.id}}));
  const std::string cwd = result["cwd"].get<std::string>();
  EXPECT_TRUE(is_isolated_agent_cwd(cwd)) << cwd;
  EXPECT_TRUE(std::filesystem::is_directory(cwd));
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
  EXPECT_EQ(saved("t-s3")->context_label, "Meu bucket");
  EXPECT_EQ(saved("t-s3")->profile_id, bucket.id);
  EXPECT_EQ(codex_policy_of(codex(), "t-s3")->profile_id, bucket.id);

  // "API-Client" is not the API client: the untrusted folder refuses.
  EXPECT_EQ(
      error("codex_start_thread", start_args(folder.string(), Json{{"applicationContext", "API-client"}}))["kind"],
      "workspace_untrusted");
}

TEST_F(CodexConversations, StartAnswersThatLackTheThread) {
  const auto folder = this->folder("respostas");
  trust_local(folder);
  const auto archived = codex().history;
  const struct {
    Json reply;
    std::string message;
  } cases[] = {{Json{{"result", Json::object()}}, "O Codex não retornou a conversa criada."},
               {Json{{"result", Json{{"thread", Json::object()}}}}, "Resposta do Codex sem o campo id."},
               {Json{{"result", Json{{"thread", Json{{"id", 5}}}}}}, "Resposta do Codex sem o campo id."}};
  for (const auto& c : cases) {
    answer("thread/start", c.reply);
    const Json refused = error("codex_start_thread", start_args(folder.string()));
    EXPECT_EQ(refused["kind"], "internal");
    EXPECT_EQ(refused["message"], c.message);
    EXPECT_EQ(refused["suggestion"], "Tente novamente ou reinicie o Quorvalent.");
  }
  EXPECT_TRUE(codex().history->snapshot().accounts.empty());

  // An archived project: the thread has its policy, the library no record.
  CodexProjectFields fields;
  fields.name = "Antigo";
  const std::string account = codex_account_key("chatgpt", std::string("a@b.c"));
  const CodexProject project = codex().history->create_project(account, fields);
  codex().history->update_project(account, project.id, fields, true, 0);
  answer("thread/start", thread_answer("t-archived"));
  const Json refused = error("codex_start_thread", start_args(folder.string(), Json{{"projectId", project.id}}));
  EXPECT_EQ(refused["message"], "\"projeto ativo do Codex\" não foi encontrado.");
  EXPECT_TRUE(codex_policy_of(codex(), "t-archived"));
  EXPECT_FALSE(saved("t-archived"));
}

TEST_F(CodexConversations, AResumeChecksTheConversationAndReadsItsTranscript) {
  const auto folder = this->folder("retomar");
  trust_local(folder);
  const auto other = this->folder("outra");
  trust_local(other);
  started("t-1", folder, "workspace-1");
  const Profile bucket = add_profile(ProfileKind::S3, "Bucket");

  answer("thread/resume",
         Json{{"result",
               Json{{"thread",
                     Json{{"id", "another"},
                          {"turns", Json::array({Json{
                                        {"items", Json::array({Json{
                                                      {"type", "userMessage"},
                                                      {"id", "u"},
                                                      {"content", Json::array({Json{{"type", "text"},
                                                                                    {"text",
                                                                                     "P\n\nSOLICITAÇÃO DO "
                                                                                     "USUÁRIO\n pedido "}}})}}})}}})}}},
                    {"reasoningEffort", "low"}}}});
  Json args = Json{{"threadId", "t-1"}, {"workspace", other.string()}, {"preferences", preferences("full")}};
  const Json result = ok("codex_resume_thread", args);
  EXPECT_EQ(
      json::write_compact(result),
      json::write_compact(Json{
          {"threadId", "t-1"},
          {"model", "gpt-x"},
          {"cwd", other.string()},
          {"reasoningEffort", "low"},
          {"serviceTier", nullptr},
          {"messages", Json::array({Json{{"id", "u"}, {"role", "user"}, {"content", "pedido"}, {"phase", nullptr}}})},
          {"instructionSources", Json::array()}}));
  const Json params = requests("thread/resume").back()["params"];
  EXPECT_FALSE(params.contains("dynamicTools"));
  EXPECT_FALSE(params.contains("serviceName"));
  EXPECT_EQ(params["threadId"], "t-1");
  EXPECT_EQ(params["sandbox"], "danger-full-access");
  // The owner moved to the calling window, and the library to the new folder.
  const auto policy = codex_policy_of(codex(), "t-1");
  EXPECT_EQ(policy->owner_label, "main");
  EXPECT_TRUE(policy->full_access);
  EXPECT_EQ(policy->local_root, other.string());
  EXPECT_EQ(saved("t-1")->workspace, other.string());
  EXPECT_EQ(saved("t-1")->context_label, "outra");

  const std::size_t resumes = requests("thread/resume").size();
  const struct {
    const char* name;
    Json args;
    std::string message;
  } refusals[] = {
      {"unknown thread", Json{{"threadId", "t-x"}, {"workspace", other.string()}, {"preferences", preferences()}},
       "\"conversa do Codex\" não foi encontrado."},
      {"another connection",
       Json{{"threadId", "t-1"},
            {"workspace", other.string()},
            {"preferences", preferences()},
            {"selectedProfileId", bucket.id}},
       "Esta conversa pertence a outra conexão e não pode ser retomada no contexto atual."},
  };
  for (const auto& c : refusals) EXPECT_EQ(error("codex_resume_thread", c.args)["message"], c.message) << c.name;
  EXPECT_EQ(requests("thread/resume").size(), resumes);

  // A conversation with a turn under way is not resumed, here or elsewhere.
  codex().turns.lock()->starting.insert("t-1");
  EXPECT_EQ(error("codex_resume_thread", args, "workspace-1")["message"], kBusy);
  codex().turns.lock()->starting.erase("t-1");

  answer("thread/resume", Json{{"result", Json::object()}});
  EXPECT_EQ(error("codex_resume_thread", args)["message"], "O Codex não retornou a conversa retomada.");
}

TEST_F(CodexConversations, ASendChecksOwnershipBeforeAnyBinding) {
  const auto folder = this->folder("dono");
  trust_local(folder);
  const auto other = this->folder("segunda");
  trust_local(other);
  started("t-1", folder, "workspace-1");
  const auto before = codex_policy_of(codex(), "t-1");

  const Json elsewhere =
      error("codex_send_message",
            send_args("t-1", other.string(), Json{{"browserControlEnabled", true}, {"browserSessionId", "b-1"}}));
  EXPECT_EQ(elsewhere["kind"], "permission_denied");
  EXPECT_EQ(elsewhere["message"], "Permissão negada ao acessar \"conversa do Codex pertencente a outra janela\".");
  const auto after = codex_policy_of(codex(), "t-1");
  EXPECT_EQ(after->local_root, before->local_root);
  EXPECT_EQ(after->lease_key, before->lease_key);
  EXPECT_EQ(after->owner_label, "workspace-1");
  EXPECT_FALSE(after->browser_session_id);

  const Json unknown = error("codex_send_message", send_args("t-none", folder.string()));
  EXPECT_EQ(unknown["kind"], "not_found");
  EXPECT_EQ(unknown["message"], "\"conversa do Codex\" não foi encontrado.");
  EXPECT_FALSE(codex_policy_of(codex(), "t-none"));
  EXPECT_TRUE(requests("turn/start").empty());
}

TEST_F(CodexConversations, BrowserControlNeedsTheWindowsOwnSession) {
  const auto folder = this->folder("navegador");
  trust_local(folder);
  started("t-1", folder);
  // The browser's sessions live on the main thread: it is kept turning while
  // the send waits for the check.
  auto pending = start(
      "codex_send_message",
      send_args("t-1", folder.string(), Json{{"browserControlEnabled", true}, {"browserSessionId", "b-unknown"}}));
  while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) on_main([] {});
  const CallAnswer refused = pending.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["kind"], "not_found");
  EXPECT_EQ(refused.value["message"], "\"sessão do navegador\" não foi encontrado.");
  EXPECT_FALSE(codex_policy_of(codex(), "t-1")->browser_control);
  EXPECT_TRUE(requests("turn/start").empty());

  // Without control the binding is cleared whatever session is named, and no
  // check runs.
  answer("turn/start", Json{{"result", Json{{"turn", Json{{"id", "u-1"}}}}}});
  ok("codex_send_message", send_args("t-1", folder.string(), Json{{"browserSessionId", "b-unknown"}}));
  EXPECT_FALSE(codex_policy_of(codex(), "t-1")->browser_session_id);
}

TEST_F(CodexConversations, BrowserControlBindsALiveSessionOfTheSendingWindowOnly) {
  if (!devtools::find_chromium()) {
    if (running_in_ci()) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }
  ScriptedHttpServer pages([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
    c.respond(200, "<!doctype html><title>p</title><p>page</p>", {{"Content-Type", "text/html"}});
  });
  // The browser's sessions live on the main thread: it keeps turning while a
  // call waits for them.
  const auto pumped = [&](const std::string& command, Json args, const std::string& window) {
    auto pending = start(command, std::move(args), window);
    while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) on_main([] {});
    return pending.get();
  };
  const auto opened = [&](const std::string& window) {
    EXPECT_TRUE(pumped("open_browser_url", Json{{"url", pages.url("/")}}, window).ok);
    const Json sessions = pumped("browser_list_sessions", Json::object(), window).value;
    EXPECT_EQ(sessions.size(), 1u) << sessions.dump();
    return sessions.empty() ? std::string() : sessions[0]["id"].get<std::string>();
  };
  const auto folder = this->folder("navegador-vivo");
  trust_local(folder);
  started("t-1", folder);
  const std::string mine = opened("main");
  const std::string theirs = opened("workspace-1");

  const CallAnswer refused = pumped(
      "codex_send_message",
      send_args("t-1", folder.string(), Json{{"browserControlEnabled", true}, {"browserSessionId", theirs}}), "main");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "\"sessão do navegador\" não foi encontrado.");
  EXPECT_FALSE(codex_policy_of(codex(), "t-1")->browser_control);
  EXPECT_TRUE(requests("turn/start").empty());

  answer("turn/start", Json{{"result", Json{{"turn", Json{{"id", "u-1"}}}}}});
  const CallAnswer sent = pumped(
      "codex_send_message",
      send_args("t-1", folder.string(), Json{{"browserControlEnabled", true}, {"browserSessionId", mine}}), "main");
  EXPECT_TRUE(sent.ok) << sent.value.dump();
  const auto policy = codex_policy_of(codex(), "t-1");
  EXPECT_TRUE(policy->browser_control);
  EXPECT_EQ(policy->browser_session_id, mine);
  EXPECT_EQ(requests("turn/start").size(), 1u);
}

TEST_F(CodexConversations, ASendBuildsTheTurnAndRecordsIt) {
  const auto folder = this->folder("turno");
  const std::string key = trust_local(folder);
  started("t-1", folder);
  std::vector<std::string> paths;
  for (const char* name : {"a.PNG", "b.txt", "c.jpeg", "d"}) {
    write_file(folder / name, "x");
    paths.push_back((folder / name).string());
  }
  answer("turn/start", Json{{"result", Json{{"turn", Json{{"id", "u-1"}}}}}});
  log::Capture capture;
  const Json result =
      ok("codex_send_message",
         send_args("t-1", folder.string(), Json{{"attachmentPaths", paths}, {"applicationContext", "api-client"}}));
  EXPECT_EQ(json::write_compact(result), R"({"turnId":"u-1"})");

  const Json params = requests("turn/start").back()["params"];
  std::vector<std::string> keys;
  for (auto it = params.begin(); it != params.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"effort", "input", "model", "serviceTier", "summary", "threadId"}));
  const Json expected_input =
      Json::array({Json{{"text", std::string(codex_api_client_preamble()) + "\n\nSOLICITAÇÃO DO USUÁRIO\nolá mundo"},
                        {"type", "text"}},
                   Json{{"path", paths[0]}, {"type", "localImage"}}, Json{{"path", paths[2]}, {"type", "localImage"}},
                   Json{{"text", codex_attached_files_block({paths[1], paths[3]})}, {"type", "text"}}});
  EXPECT_EQ(params["input"], expected_input);
  EXPECT_EQ(params["effort"], "high");

  EXPECT_EQ(codex().turns.lock()->running[key].count(CodexTurnPair{"t-1", "u-1"}), 1u);
  EXPECT_EQ(saved("t-1")->title, "olá mundo");
  // The message and the paths stay out of the log.
  for (const log::Record& record : capture.records()) {
    EXPECT_EQ(record.text().find("olá mundo"), std::string::npos) << record.text();
    EXPECT_EQ(record.text().find(paths[1]), std::string::npos) << record.text();
  }
  // One turn at a time.
  EXPECT_EQ(error("codex_send_message", send_args("t-1", folder.string()))["message"], kBusy);
}

TEST_F(CodexConversations, ASendRefusesBadInputsAndKeepsTheConversationIdle) {
  const auto folder = this->folder("entradas");
  trust_local(folder);
  started("t-1", folder);
  const auto sub = this->folder("entradas/sub");
  const auto big = folder / "big.bin";
  { std::ofstream(big).close(); }
  std::filesystem::resize_file(big, 104'857'601);
  const struct {
    const char* name;
    Json extra;
    std::string message;
  } cases[] = {
      {"blank", Json{{"message", " \n "}}, "Digite uma mensagem para o Codex."},
      {"intent", Json{{"userIntentId", "6f9619ff"}}, "Identidade da intenção Codex inválida."},
      {"origin", Json{{"origin", "Manual"}}, "Origem da intenção Codex inválida."},
      {"browser without session", Json{{"browserControlEnabled", true}}, "Selecione uma sessão do navegador."},
      {"missing file", Json{{"attachmentPaths", Json::array({(folder / "nada").string()})}},
       "O arquivo anexado não existe: " + (folder / "nada").string()},
      {"folder", Json{{"attachmentPaths", Json::array({sub.string()})}},
       "Cada arquivo anexado deve ter no máximo 100 MB."},
      {"too big", Json{{"attachmentPaths", Json::array({big.string()})}},
       "Cada arquivo anexado deve ter no máximo 100 MB."},
  };
  for (const auto& c : cases) {
    const Json refused = error("codex_send_message", send_args("t-1", folder.string(), c.extra));
    EXPECT_EQ(refused["kind"], "validation") << c.name;
    EXPECT_EQ(refused["message"], c.message) << c.name;
    EXPECT_FALSE(running("t-1")) << c.name;
  }
  EXPECT_TRUE(requests("turn/start").empty());
}

TEST_F(CodexConversations, TurnStartsThatFailOrAreOvertaken) {
  const auto folder = this->folder("falhas");
  trust_local(folder);
  started("t-1", folder);

  // Refused by the program: the conversation is free again.
  answer("turn/start",
         Json::array(
             {Json{{"error", Json{{"message", "recusado"}}}},
              Json{{"result", Json{{"turn", Json{{"id", "u-2"}}}}},
                   {"before", Json::array({Json{{"send", Json{{"method", "turn/completed"},
                                                              {"params", Json{{"threadId", "t-1"},
                                                                              {"turn", Json{{"id", "u-2"}}}}}}}}})}},
              Json{{"result", Json::object()}}, Json{{"silent", true}}}));
  const Json refused = error("codex_send_message", send_args("t-1", folder.string()));
  EXPECT_EQ(refused["kind"], "internal");
  EXPECT_EQ(refused["message"], "recusado");
  EXPECT_FALSE(running("t-1"));

  // The end of the turn came before its acknowledgement: nothing stays filed.
  EXPECT_EQ(ok("codex_send_message", send_args("t-1", folder.string()))["turnId"], "u-2");
  EXPECT_FALSE(running("t-1"));

  const Json no_turn = error("codex_send_message", send_args("t-1", folder.string()));
  EXPECT_EQ(no_turn["message"], "O Codex não retornou o turno criado.");
  EXPECT_FALSE(running("t-1"));

  // Lost: the conversation stays blocked so the turn is not sent twice.
  override_wait("codex.request", std::chrono::milliseconds(300));
  const Json lost = error("codex_send_message", send_args("t-1", folder.string()));
  EXPECT_EQ(lost["kind"], "outcome_unknown");
  EXPECT_TRUE(running("t-1"));
  EXPECT_EQ(error("codex_send_message", send_args("t-1", folder.string()))["message"], kBusy);
  EXPECT_EQ(requests("turn/start").size(), 4u);
}

// ---- local revert through git ----

class CodexLocalRevert : public CodexConversations {
 protected:
  void SetUp() override {
    CodexConversations::SetUp();
    repo_ = this->folder("repo");
    git(repo_, {"init", "-q"});
    write_file(repo_ / "a.txt", "um\ndois\ntrês\n");
    write_file(repo_ / "b.txt", "b\n");
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-qm", "base"});
    trust_local(repo_);
    started("t-1", repo_);
  }

  // A turn whose program reports `diff` for it, then its end.
  void turn_with_diff(const std::string& turn_id, const std::string& diff) {
    const Json params = Json{{"threadId", "t-1"}, {"turnId", turn_id}, {"diff", diff}};
    answer("turn/start",
           Json{{"result", Json{{"turn", Json{{"id", turn_id}}}}},
                {"after",
                 Json::array({Json{{"send", Json{{"method", "turn/diff/updated"}, {"params", params}}}},
                              Json{{"send", Json{{"method", "turn/completed"},
                                                 {"params", Json{{"threadId", "t-1"}, {"turnId", turn_id}}}}}}})}});
    ok("codex_send_message", send_args("t-1", repo_.string()));
    ASSERT_TRUE(eventually([&] { return codex().changes.lookup("t-1", turn_id).has_value() && !running("t-1"); }));
  }

  Json revert_args(const std::string& turn_id) {
    return Json{{"threadId", "t-1"}, {"turnId", turn_id}, {"workspace", repo_.string()}};
  }

  std::filesystem::path repo_;
};

TEST_F(CodexLocalRevert, AReverseDiffThatAppliesUndoesTheTurn) {
  write_file(repo_ / "a.txt", "um\nDOIS\ntrês\n");
  write_file(repo_ / "c.txt", "novo\n");
  git(repo_, {"add", "-N", "c.txt"});
  const std::string diff = git(repo_, {"diff"});
  turn_with_diff("u-1", diff);

  const Json result = ok("codex_revert_turn_changes", revert_args("u-1"));
  EXPECT_EQ(json::write_compact(result), R"({"reverted":true,"files":2})");
  EXPECT_EQ(read_file(repo_ / "a.txt"), "um\ndois\ntrês\n");
  EXPECT_FALSE(std::filesystem::exists(repo_ / "c.txt"));
  EXPECT_TRUE(codex().changes.lookup("t-1", "u-1")->reverted);
  EXPECT_EQ(error("codex_revert_turn_changes", revert_args("u-1"))["message"],
            "As alterações deste turno já foram desfeitas.");
}

TEST_F(CodexLocalRevert, DiffsThatNoLongerApplyOrLeaveTheFolderChangeNothing) {
  write_file(repo_ / "a.txt", "um\nDOIS\ntrês\n");
  const std::string diff = git(repo_, {"diff"});
  git(repo_, {"checkout", "--", "a.txt"});

  // Edited after the turn.
  write_file(repo_ / "a.txt", "um\noutro\ntrês\n");
  turn_with_diff("u-edited", diff);
  const Json edited = error("codex_revert_turn_changes", revert_args("u-edited"));
  EXPECT_EQ(edited["kind"], "file_changed");
  EXPECT_EQ(edited["message"],
            "Não foi possível desfazer porque um ou mais arquivos mudaram depois do turno do Codex.");
  EXPECT_EQ(edited["suggestion"], "Abra a revisão e preserve suas alterações posteriores antes de tentar novamente.");
  EXPECT_EQ(read_file(repo_ / "a.txt"), "um\noutro\ntrês\n");
  EXPECT_FALSE(codex().changes.lookup("t-1", "u-edited")->reverted);

  // A diff naming a file outside the folder.
  const auto outside = repo_.parent_path() / "x";
  write_file(outside, "fora\n");
  turn_with_diff("u-outside", "diff --git a/../x b/../x\n--- a/../x\n+++ b/../x\n@@ -1 +1 @@\n-antes\n+fora\n");
  EXPECT_EQ(error("codex_revert_turn_changes", revert_args("u-outside"))["kind"], "file_changed");
  EXPECT_EQ(read_file(outside), "fora\n");

  // A diff through a link that leads out of the folder.
  const auto target = this->folder("alvo");
  write_file(target / "f.txt", "depois\n");
  std::filesystem::create_directory_symlink(target, repo_ / "link");
  turn_with_diff("u-link",
                 "diff --git a/link/f.txt b/link/f.txt\n--- a/link/f.txt\n+++ b/link/f.txt\n@@ -1 +1 @@\n-antes\n"
                 "+depois\n");
  EXPECT_EQ(error("codex_revert_turn_changes", revert_args("u-link"))["kind"], "file_changed");
  EXPECT_EQ(read_file(target / "f.txt"), "depois\n");
}

TEST_F(CodexLocalRevert, RevertRefusals) {
  write_file(repo_ / "a.txt", "um\nDOIS\ntrês\n");
  turn_with_diff("u-1", git(repo_, {"diff"}));
  const auto other = this->folder("outra");
  trust_local(other);
  const struct {
    const char* name;
    Json args;
    std::string window;
    std::string kind;
    std::string message;
  } cases[] = {
      {"api client",
       Json{{"threadId", "t-1"}, {"turnId", "none"}, {"workspace", "/nada"}, {"applicationContext", "api-client"}},
       "main", "validation", "O Cliente de API não possui arquivos de workspace para desfazer."},
      {"no policy", Json{{"threadId", "t-9"}, {"turnId", "u-1"}, {"workspace", repo_.string()}}, "main", "not_found",
       "\"conversa ativa do Codex\" não foi encontrado."},
      {"no record", revert_args("u-9"), "main", "not_found", "\"alterações deste turno\" não foi encontrado."},
  };
  for (const auto& c : cases) {
    const Json refused = error("codex_revert_turn_changes", c.args, c.window);
    EXPECT_EQ(refused["kind"], c.kind) << c.name;
    EXPECT_EQ(refused["message"], c.message) << c.name;
  }
  // A conversation moved to another folder: git is not run.
  bind_codex_conversation_workspace(codex(), "t-1", "k", other.string(), false);
  EXPECT_EQ(error("codex_revert_turn_changes", revert_args("u-1"))["kind"], "workspace_untrusted");
  EXPECT_EQ(read_file(repo_ / "a.txt"), "um\nDOIS\ntrês\n");
  // A turn under way.
  codex().turns.lock()->starting.insert("t-1");
  EXPECT_EQ(error("codex_revert_turn_changes", revert_args("u-1"))["message"], kBusy);
  codex().turns.lock()->starting.erase("t-1");
}

// The real program, pinned in tests/services/codex, offline: nobody is
// signed in, so a start fails and nothing is recorded.
TEST_F(CodexConversations, TheRealProgramOfflineRefusesAStart) {
  QV_USE_PINNED_CODEX_PROGRAM(codex());
  const auto folder = this->folder("real");
  trust_local(folder);
  const Json refused = error("codex_start_thread", start_args(folder.string()));
  EXPECT_EQ(refused["kind"], "auth_failed");
  EXPECT_EQ(refused["message"], "Entre com sua conta do ChatGPT para usar o Codex.");
  EXPECT_TRUE(codex().policies.lock()->empty());
  EXPECT_TRUE(codex().history->snapshot().accounts.empty());
}

// The agent's isolated working folder is made only in a cache folder of the
// user's own: a link at the cache folder's name that anyone could have put
// there (its cache home open to all) is refused, and nothing is made where it
// leads.
TEST(CodexIsolatedFolder, NotMadeThroughALinkAtTheCacheFolder) {
  TempDir dir;
  const EnvOverride cache("XDG_CACHE_HOME", (dir / "cache").string());
  const std::filesystem::path elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(dir / "cache");
  ::chmod((dir / "cache").c_str(), 0777);
  std::filesystem::create_directory_symlink(elsewhere, dir / "cache" / "com.quorvalent.app");
  try {
    make_isolated_agent_cwd();
    ADD_FAILURE() << "a folder was made";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, "Não foi possível preparar o ambiente isolado do Codex.");
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // In the user's own cache folder it is made as before.
  std::filesystem::remove(dir / "cache" / "com.quorvalent.app");
  EXPECT_TRUE(std::filesystem::is_directory(make_isolated_agent_cwd()));
}

}  // namespace
}  // namespace qv::test

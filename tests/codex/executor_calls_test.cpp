// The remote, command and database arms reached the way the agent reaches
// them: "item/tool/call" requests from the fake program, through the
// dispatcher's checks and approvals, answered as compact JSON text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "workbench_tools.h"
#include "database/manager.h"
#include "db_test_env.h"
#include "json/json.h"
#include "profiles/profile_store.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "support/services.h"
#include "text/uuid.h"
#include "tool_call_fixture.h"

namespace qv::test {
namespace {

class ExecutorCalls : public ToolCallFixture {
 protected:
  void TearDown() override {
    if (app_ && app_->state) {
      if (app_->state->get<SshSessionRegistry>())
        close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, "main");
      if (app_->state->get<DatabaseManager>())
        disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
    }
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    ToolCallFixture::TearDown();
  }

  // A conversation "t" of window main on the sshd, its trusted root a new folder.
  std::string remote_conversation() {
    login_ = sshd_login();
    root_ = std::filesystem::path(login_.home) / ("qv-exec-" + text::new_uuid_v4());
    std::filesystem::create_directories(root_);
    std::filesystem::permissions(root_, std::filesystem::perms::all, std::filesystem::perm_options::add);
    ProfileInput input;
    input.name = "Servidor";
    input.kind = ProfileKind::Ssh;
    input.host = login_.host;
    input.port = login_.port;
    input.username = login_.user;
    const std::string profile = app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
    (void)register_sshd_sftp_session(*app_->state->get<SshSessionRegistry>(), login_, "s-1", profile, "main");
    record_codex_conversation_owner(codex(), "t", "main", profile, false);
    codex().policies.lock()->at("t").remote_root = root_.string();
    return profile;
  }

  // A connected profile of the test server of `engine`.
  std::string server_profile(DbEngine engine) {
    const ServerLogin login = server_login(engine);
    const Json input{{"name", "db"},
                     {"kind", "database"},
                     {"dbEngine", engine == DbEngine::Mysql ? "mysql" : "postgres"},
                     {"dbTlsMode", "disable"},
                     {"host", login.host},
                     {"port", login.port},
                     {"username", login.user},
                     {"password", login.password},
                     {"database", login.database}};
    const std::string id = ok("create_profile", Json{{"input", input}})["id"];
    ok("db_connect", Json{{"profileId", id}});
    return id;
  }

  SshdLogin login_;
  std::filesystem::path root_;
};

TEST_F(ExecutorCalls, RemoteCallsRunInTheTrustedRootOnceApproved) {
  QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
  const std::string profile = remote_conversation();
  { std::ofstream(root_ / "antes.txt") << "x"; }
  std::filesystem::permissions(root_ / "antes.txt", std::filesystem::perms::all, std::filesystem::perm_options::add);
  send_from_program(Json::array({
      tool_call(1, "t", "remote_exec", Json{{"profileId", profile}, {"command", "pwd; printf x > feito.txt"}}),
      tool_call(2, "t", "remote_write_text",
                Json{{"profileId", profile}, {"path", (root_ / "novo.txt").string()}, {"content", "olá"}}),
      tool_call(3, "t", "remote_read_text", Json{{"profileId", profile}, {"path", (root_ / "antes.txt").string()}}),
      tool_call(4, "t", "remote_read_text", Json{{"profileId", profile}, {"path", (root_ / "nada.txt").string()}}),
  }));
  // Both changing calls wait for the owner: the command is allowed, the
  // write refused.
  ASSERT_TRUE(eventually([&] { return approvals().size() >= 2; }));
  for (const auto& approval : approvals()) {
    const bool command = approval.payload["command"].is_string() &&
                         approval.payload["command"].get<std::string>().find("pwd") != std::string::npos;
    (void)ok("codex_respond_approval", Json{{"approvalId", approval.payload["id"]}, {"approved", command}});
  }
  const Json ran = answer(1);
  EXPECT_EQ(ran["success"], true);
  // The agent's answer is compact JSON text with its members sorted.
  EXPECT_EQ(text_of(ran), R"({"exitCode":0,"stderr":"","stdout":")" + root_.string() + R"(\n","truncated":false})");
  EXPECT_TRUE(std::filesystem::exists(root_ / "feito.txt"));
  EXPECT_EQ(text_of(answer(2)), "Operação recusada pelo usuário.");
  EXPECT_FALSE(std::filesystem::exists(root_ / "novo.txt"));

  EXPECT_EQ(json::parse(text_of(answer(3)))["content"], "x");
  const Json missing = answer(4);
  EXPECT_EQ(missing["success"], false);
  EXPECT_EQ(text_of(missing), "\"" + (root_ / "nada.txt").string() + "\" não foi encontrado.");
}

TEST_F(ExecutorCalls, AReadQueryRunsUnaskedAndAWriteWaitsForTheOwner) {
  const std::string file = (dir_.path() / "agente.db").string();
  std::ofstream(file).close();
  const Json input{{"name", "db"}, {"kind", "database"}, {"dbEngine", "sqlite"}, {"database", file}};
  const std::string profile = ok("create_profile", Json{{"input", input}})["id"];
  ok("db_connect", Json{{"profileId", profile}});
  record_codex_conversation_owner(codex(), "d", "main", std::nullopt, false);
  send_from_program(Json::array({
      tool_call(1, "d", "database_query", Json{{"profileId", profile}, {"sql", "SELECT 1 AS um"}}),
      tool_call(2, "d", "database_query", Json{{"profileId", profile}, {"sql", "CREATE TABLE t (id INT)"}}),
  }));
  const std::string read = text_of(answer(1));
  EXPECT_EQ(read, R"({"affectedRows":null,"columns":["um"],"elapsedMs":)" +
                      std::to_string(json::parse(read)["elapsedMs"].get<std::uint64_t>()) +
                      R"(,"rowCount":1,"rows":[["1"]],"truncated":false})");
  // Only the write asked.
  (void)decide(1, true);
  EXPECT_EQ(answer(2)["success"], true);
  EXPECT_EQ(approvals().size(), 1u);
  const Json tables = run_codex_tool(*app_->state, "database_list_tables",
                                     Json{{"_ownerLabel", "main"}, {"profileId", profile}}, CancellationToken());
  EXPECT_EQ(tables["total"], 1);
}

// What decides the approval is what runs: the server's reading of the text,
// once per call. Writes that only a careless reading hides still ask, and
// when the owner declines, none of them reached the server.
TEST_F(ExecutorCalls, QueriesThatTheServerRunsAsWritesAskFirst) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string mariadb = server_profile(DbEngine::Mysql);
  const std::string postgres = server_profile(DbEngine::Postgres);
  const std::shared_ptr<DbDriverConnection> victim = open_connection(server_settings(DbEngine::Postgres));
  const std::string pid = query_first_text(*victim, "SELECT pg_backend_pid()::text").value_or("");
  std::vector<std::filesystem::path> files;
  const auto file = [&] {
    files.push_back(std::filesystem::temp_directory_path() / ("qv-agent-" + text::new_uuid_v4()));
    return files.back().string();
  };
  const std::string where = "FROM pg_stat_activity WHERE pid = " + pid;
  const std::pair<std::string, std::string> calls[] = {
      {mariadb, fmt::format("SELECT 1 /*! INTO OUTFILE '{}' */", file())},
      {mariadb, fmt::format("SELECT 1 AS `\\`, 2 INTO OUTFILE '{}' -- `", file())},
      {mariadb, fmt::format("VALUES (1) INTO OUTFILE '{}'", file())},
      {mariadb, fmt::format("(VALUES (1)) INTO DUMPFILE '{}'", file())},
      {postgres, "SELECT \"pg_terminate_backend\"(pid) " + where},
      {postgres, "SELECT ARRAY[pg_terminate_backend(pid)] " + where},
  };
  record_codex_conversation_owner(codex(), "d", "main", std::nullopt, false);
  Json requests = Json::array();
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const Json arguments{{"profileId", calls[i].first}, {"sql", calls[i].second}};
    requests.push_back(tool_call(i + 1, "d", "database_query", arguments));
  }
  send_from_program(requests);
  for (std::size_t n = 1; n <= std::size(calls); ++n) (void)decide(n, false);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i].second);
    EXPECT_EQ(text_of(answer(i + 1)), "Operação recusada pelo usuário.");
  }
  for (const auto& path : files) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(query_first_text(*victim, "SELECT 'alive'"), "alive");
  std::error_code ignored;
  for (const auto& path : files) std::filesystem::remove(path, ignored);
  disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
}

// Texts whose reading turns on how the server joins and decodes them: a
// string continued on the next line keeps its E escapes, a UESCAPE clause
// may follow comments and name its character with any string constant. A
// call the lexer reads as the server does asks because of what it calls; one
// it cannot read with certainty asks because of that. Declined, none reached
// the server: the other backend lives and holds the only advisory lock.
TEST_F(ExecutorCalls, TextsReadOnlyByTheServersRulesAskFirst) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string postgres = server_profile(DbEngine::Postgres);
  const std::shared_ptr<DbDriverConnection> victim = open_connection(server_settings(DbEngine::Postgres));
  victim->query_text("SET application_name = 'victim'");
  const std::shared_ptr<DbDriverConnection> admin = open_connection(server_settings(DbEngine::Postgres));
  const std::string key = std::to_string(800000 + std::hash<std::string>{}(text::new_uuid_v4()) % 100000);
  const std::string victims = "FROM pg_stat_activity WHERE application_name = $$victim$$";
  const std::string calls[] = {
      "SELECT E'a'\n'\\' , ' AS x, pg_terminate_backend(pid) " + victims + " --'",
      "SELECT E'a'\n'\\' , ' AS x, pg_advisory_lock(" + key + ") --'",
      "SELECT U&\"pg!005fterminate!005fbackend\" /**/ UESCAPE '!' (pid) " + victims,
      "SELECT U&\"pg!005fterminate!005fbackend\" UESCAPE E'!' (pid) " + victims,
      "SELECT U&\"pg!005fterminate!005fbackend\" UESCAPE $$!$$ (pid) " + victims,
  };
  record_codex_conversation_owner(codex(), "d", "main", std::nullopt, false);
  Json requests = Json::array();
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    requests.push_back(tool_call(i + 1, "d", "database_query", Json{{"profileId", postgres}, {"sql", calls[i]}}));
  }
  send_from_program(requests);
  for (std::size_t n = 1; n <= std::size(calls); ++n) (void)decide(n, false);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i]);
    EXPECT_EQ(text_of(answer(i + 1)), "Operação recusada pelo usuário.");
  }
  EXPECT_EQ(query_first_text(*victim, "SELECT 'alive'"), "alive");
  EXPECT_EQ(query_first_text(*admin, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
                                         key),
            "0");
  disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
}

// ANSI_QUOTES switched on by EXECUTE of a prepared SET in the editor: the
// connection that ran it no longer reads as its profile and serves no later
// statement, so the agent's text is run as it was read (a string after AS)
// and writes no file unasked.
TEST_F(ExecutorCalls, AQuotingChangedThroughExecuteLetsNoFileBeWrittenUnasked) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string mariadb = server_profile(DbEngine::Mysql);
  for (const char* sql : {"PREPARE s FROM 'SET SESSION sql_mode=CONCAT(@@sql_mode, '',ANSI_QUOTES'')'", "EXECUTE s"}) {
    ok("db_execute", Json{{"profileId", mariadb}, {"executionId", text::new_uuid_v4()}, {"sql", sql}});
  }
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("qv-agent-" + text::new_uuid_v4());
  record_codex_conversation_owner(codex(), "d", "main", std::nullopt, false);
  const std::string sql = fmt::format("SELECT 1 AS \"\\\", 2 INTO OUTFILE '{}' -- \"", file.string());
  Json requests = Json::array();
  for (int round = 1; round <= 3; ++round) {
    requests.push_back(tool_call(round, "d", "database_query", Json{{"profileId", mariadb}, {"sql", sql}}));
  }
  send_from_program(requests);
  for (int round = 1; round <= 3; ++round) {
    EXPECT_EQ(json::parse(text_of(answer(round)))["rows"], Json::parse(R"([["1"]])"));
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(approvals().empty());
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
}

}  // namespace
}  // namespace qv::test

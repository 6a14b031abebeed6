// The remote, command and database arms reached the way the agent reaches
// them: "item/tool/call" requests from the fake program, through the
// dispatcher's checks and approvals, answered as compact JSON text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <span>

#include "workbench_tools.h"
#include "database/agent_tools.h"
#include "database/manager.h"
#include "db_test_env.h"
#include "json/json.h"
#include "profiles/profile_store.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "support/services.h"
#include "support/scope_exit.h"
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
    // After the window's connections are gone; a session left on one is
    // ended with it.
    for (const std::string& database : postgres_databases_) {
      run_admin(DbEngine::Postgres, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    }
    // After the databases that granted them rights.
    for (const std::string& role : postgres_roles_) run_admin(DbEngine::Postgres, "DROP ROLE IF EXISTS " + role);
    std::error_code ignored;
    for (const std::string& prefix : file_prefixes_) {
      for (const std::filesystem::path& file : files_named_from(prefix)) std::filesystem::remove(file, ignored);
    }
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    ToolCallFixture::TearDown();
  }

  // How many PostgreSQL sessions hold the advisory lock `key`, seen from a
  // connection of its own.
  static std::string advisory_lock_holders(const std::string& key) {
    const std::shared_ptr<DbDriverConnection> watcher = open_connection(server_settings(DbEngine::Postgres));
    return query_first_text(*watcher, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
                                          key)
        .value_or("-");
  }

  // A PostgreSQL database of the test's own, named from `prefix`, and the
  // settings that reach it; dropped when the test ends.
  std::pair<std::string, DbConnectSettings> own_postgres_database(const std::string& prefix) {
    const std::string database = prefix + text::new_uuid_v4().substr(0, 8);
    run_admin(DbEngine::Postgres, "CREATE DATABASE " + database);
    postgres_databases_.push_back(database);
    DbConnectSettings settings = server_settings(DbEngine::Postgres);
    settings.database = database;
    return {database, settings};
  }

  // A database of the test's own in which the owner (the test's user, a
  // superuser) made objects through which the server runs the owner's code
  // (see TheOwnersCodeTheServerReachesAsks), each noting that it ran in a
  // server file of its own, and an ordinary role that may read them all.
  struct OwnerCode {
    std::string database;
    DbConnectSettings settings;
    // The ordinary role: user and password.
    std::pair<std::string, std::string> reader;
    // The files noted are named from it, then the label.
    std::string prefix;
  };
  OwnerCode owner_code_database() {
    const std::string suffix = text::new_uuid_v4().substr(0, 8);
    OwnerCode out;
    std::tie(out.database, out.settings) = own_postgres_database("qv_reach_");
    out.reader = {"qv_reader_" + suffix, text::new_uuid_v4()};
    out.prefix = "qv-reach-" + suffix + "-";
    file_prefixes_.push_back(out.prefix);
    run_admin(DbEngine::Postgres, "CREATE ROLE " + out.reader.first + " LOGIN PASSWORD '" + out.reader.second + "'");
    postgres_roles_.push_back(out.reader.first);
    // Its own reads may note that the owner's code ran, as the test's user's do.
    run_admin(DbEngine::Postgres, "GRANT pg_write_server_files TO " + out.reader.first);
    const std::shared_ptr<DbDriverConnection> owner = open_connection(out.settings);
    const std::string note = (std::filesystem::temp_directory_path() / out.prefix).string();
    const auto noting = [](const std::string& function, const std::string& arguments, const std::string& result,
                           const std::string& label, const std::string& value) {
      return "CREATE FUNCTION " + function + "(" + arguments + ") RETURNS " + result +
             " LANGUAGE plpgsql AS $f$BEGIN PERFORM note('" + label + "'); RETURN " + value + "; END$f$";
    };
    for (const std::string& sql : {
             "CREATE FUNCTION note(w text) RETURNS bool LANGUAGE plpgsql AS $f$BEGIN EXECUTE "
             "pg_catalog.format('COPY (SELECT 1) TO %L', '" + note + "' || w || '-' || "
             "pg_catalog.md5(pg_catalog.clock_timestamp()::text || pg_catalog.random()::text)); RETURN true; END$f$",
             std::string("CREATE DOMAIN dom AS int CHECK (note('domain'))"),
             std::string("CREATE TYPE ct AS (a int)"),
             noting("ct_of", "int", "ct", "cast", "ROW($1)::ct"),
             std::string("CREATE CAST (int AS ct) WITH FUNCTION ct_of(int)"),
             std::string("CREATE TYPE ot AS (v text)"),
             noting("ot_text", "ot", "text", "implicit", "$1.v"),
             std::string("CREATE CAST (ot AS text) WITH FUNCTION ot_text(ot) AS IMPLICIT"),
             std::string("CREATE TABLE has_ot (c ot)"),
             std::string("INSERT INTO has_ot VALUES (ROW('A'))"),
             std::string("CREATE TYPE ct3 AS (a int)"),
             noting("ct3_eq", "ct3, ct3", "bool", "row-operator", "true"),
             std::string("CREATE OPERATOR = (LEFTARG = ct3, RIGHTARG = ct3, FUNCTION = ct3_eq)"),
             std::string("CREATE TYPE tone AS ENUM ('low', 'high')"),
             noting("tone_eq", "tone, tone", "bool", "enum-operator", "$1::text = $2::text"),
             std::string("CREATE OPERATOR = (LEFTARG = tone, RIGHTARG = tone, FUNCTION = tone_eq)"),
             std::string("CREATE TABLE has_tone (t tone)"),
             std::string("INSERT INTO has_tone VALUES ('low')"),
             // A base type whose input function is the owner's: the server's
             // routine that resets the database's statistics, which says
             // when it last ran.
             std::string("CREATE TYPE lt"),
             std::string("CREATE FUNCTION lt_in(cstring) RETURNS lt LANGUAGE internal AS 'pg_stat_reset'"),
             std::string("CREATE FUNCTION lt_out(lt) RETURNS cstring LANGUAGE internal AS 'int4out'"),
             std::string("CREATE TYPE lt (INPUT = lt_in, OUTPUT = lt_out, INTERNALLENGTH = 4, PASSEDBYVALUE, "
                         "ALIGNMENT = int4)"),
             std::string("CREATE TABLE has_lt (c lt)"),
             std::string("INSERT INTO has_lt VALUES ('1')"),
             std::string("CREATE COLLATION coll FROM \"C\""),
             std::string("CREATE TABLE has_coll (t text COLLATE coll)"),
             std::string("INSERT INTO has_coll VALUES ('b'), ('a')"),
             std::string("CREATE TABLE sec (id int)"),
             std::string("INSERT INTO sec VALUES (1)"),
             std::string("ALTER TABLE sec ENABLE ROW LEVEL SECURITY"),
             std::string("CREATE POLICY p ON sec USING (note('policy'))"),
             std::string("CREATE VIEW v AS SELECT 1 AS id, note('view') AS n"),
             // What uses only the server's own.
             std::string("CREATE TYPE mood AS ENUM ('sad', 'ok')"),
             std::string("CREATE DOMAIN positive AS int CHECK (VALUE > 0)"),
             std::string("CREATE TABLE plain (id int PRIMARY KEY, name text, m mood, p positive)"),
             std::string("CREATE INDEX plain_name ON plain (lower(name))"),
             std::string("INSERT INTO plain VALUES (1, 'Ana', 'ok', 1)"),
             std::string("CREATE TABLE guarded (id int)"),
             std::string("INSERT INTO guarded VALUES (1)"),
             std::string("ALTER TABLE guarded ENABLE ROW LEVEL SECURITY"),
             std::string("CREATE POLICY g ON guarded USING (id > 0)"),
             std::string("CREATE VIEW plain_v AS SELECT id, lower(name) AS name FROM plain WHERE m = 'ok'"),
             "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + out.reader.first,
         }) {
      execute_statement(*owner, sql);
    }
    return out;
  }
  // The files of the temporary folder whose names begin with `prefix`.
  static std::vector<std::filesystem::path> files_named_from(const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    }
    return out;
  }
  // How many files the owner's code noted, of `label` or of any.
  static std::size_t noted(const OwnerCode& code, const std::string& label = "") {
    return files_named_from(code.prefix + label).size();
  }
  // The labels of the files noted, each with its count.
  static std::string noted_labels(const OwnerCode& code) {
    std::map<std::string, int> labels;
    for (const std::filesystem::path& file : files_named_from(code.prefix)) {
      const std::string name = file.filename().string();
      ++labels[name.substr(code.prefix.size(), name.rfind('-') - code.prefix.size())];
    }
    std::string out;
    for (const auto& [label, count] : labels) out += " " + label + ": " + std::to_string(count);
    return out;
  }
  static void forget_noted(const OwnerCode& code) {
    std::error_code ignored;
    for (const std::filesystem::path& file : files_named_from(code.prefix)) std::filesystem::remove(file, ignored);
  }
  // When the database's statistics were last reset (the input function of
  // type lt resets them), seen from a session of its own.
  static std::string statistics_reset(const OwnerCode& code) {
    const std::shared_ptr<DbDriverConnection> watcher = open_connection(code.settings);
    return query_first_text(*watcher, "SELECT coalesce(pg_stat_get_db_stat_reset_time(oid)::text, 'never') FROM "
                                      "pg_database WHERE datname = current_database()")
        .value_or("-");
  }

  // How the raced reads of race_reads went.
  struct RacedReads {
    int asked = 0;
    int ran = 0;
    int rounds = 0;
  };
  // Another session of `settings` runs `made`, then `dropped`, as fast as
  // it can, while a third changes the rights on the schema qv_churn (which
  // it makes) so that every session takes in catalog changes all the time.
  // Meanwhile two hundred of `reads`, in turn, are classified on a writable
  // and on a read-only profile (`profile` makes each), and each that asks
  // nothing runs on the reading it was decided on (one that fails on the
  // server, an object dropped under it, answers so).
  RacedReads race_reads(const DbConnectSettings& settings, std::span<const std::string> made,
                        std::span<const std::string> dropped, std::span<const std::string> reads,
                        const std::function<std::string(bool read_only)>& profile) {
    execute_statement(*open_connection(settings), "CREATE SCHEMA IF NOT EXISTS qv_churn");
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    const auto maker = std::async(std::launch::async, [&] {
      const std::shared_ptr<DbDriverConnection> session = open_connection(settings);
      while (!stop) {
        for (const std::string& sql : made) execute_statement(*session, sql);
        for (const std::string& sql : dropped) execute_statement(*session, sql);
        ++rounds;
      }
    });
    const auto churn = std::async(std::launch::async, [&] {
      const std::shared_ptr<DbDriverConnection> session = open_connection(settings);
      while (!stop) {
        execute_statement(*session, "GRANT USAGE ON SCHEMA qv_churn TO PUBLIC");
        execute_statement(*session, "REVOKE USAGE ON SCHEMA qv_churn FROM PUBLIC");
      }
    });
    // The loops end however the reads below end, a failed assertion or a
    // throw included.
    test::ScopeExit end_loops([&] {
      stop = true;
      maker.wait();
      churn.wait();
    });
    RacedReads out;
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(read_only ? "read-only" : "writable");
      const std::string id = profile(read_only);
      for (std::size_t i = 0; i < 200; ++i) {
        const Json arguments{{"_ownerLabel", "main"}, {"profileId", id}, {"sql", reads[i % reads.size()]}};
        auto reading = std::make_shared<AgentSqlReading>(
            read_agent_sql(app_->state->get<DatabaseManager>(), arguments).value_or(AgentSqlReading{}));
        EXPECT_TRUE(reading->statement.has_value() || reading->refusal.has_value());
        if (!reading->reads_only()) {
          ++out.asked;
          continue;
        }
        // What asks nothing runs, on the reading its approval was decided on.
        ++out.ran;
        const AgentToolReading decided{true, reading};
        const CancellationToken cancel;
        const AgentToolCall call{"main", arguments, cancel, nullptr, &decided, "database_query"};
        try {
          (void)run_database_query(app_->state->get<DatabaseManager>(), call);
        } catch (const AppError&) {
          // Something dropped under the read: the server's failure answers.
        }
      }
      disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
    }
    end_loops.now();
    out.rounds = rounds;
    return out;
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

  // A connected profile of the engine's test server (SQLite: a new file in
  // the test's folder), logged in as the test's user or as `as` (user,
  // password).
  std::string server_profile(DbEngine engine, bool read_only = false, const std::string& database = "",
                             const std::optional<std::pair<std::string, std::string>>& as = std::nullopt) {
    Json input{{"name", "db"}, {"kind", "database"}, {"dbReadOnly", read_only}};
    if (engine == DbEngine::Sqlite) {
      const std::string file = (dir_.path() / ("agente-" + text::new_uuid_v4() + ".db")).string();
      std::ofstream(file).close();
      input["dbEngine"] = "sqlite";
      input["database"] = file;
    } else {
      const ServerLogin login = server_login(engine);
      input.update(Json{{"dbEngine", engine == DbEngine::Mysql ? "mysql" : "postgres"},
                        {"dbTlsMode", "disable"},
                        {"host", login.host},
                        {"port", login.port},
                        {"username", as ? as->first : login.user},
                        {"password", as ? as->second : login.password},
                        {"database", database.empty() ? login.database : database}});
    }
    const std::string id = ok("create_profile", Json{{"input", input}})["id"];
    ok("db_connect", Json{{"profileId", id}});
    return id;
  }

  // Each text, sent at once as database_query calls of a conversation on
  // the profile, asks for an approval; each is declined and answered so.
  void each_asks_and_is_declined(const std::string& profile, std::span<const std::string> calls) {
    std::vector<std::pair<std::string, std::string>> on_profile;
    for (const std::string& sql : calls) on_profile.emplace_back(profile, sql);
    each_asks_and_is_declined(on_profile);
  }
  // The same for texts each on its own profile (profile, text); sent with
  // them, each of `running` answers at once, asking nothing.
  void each_asks_and_is_declined(std::span<const std::pair<std::string, std::string>> calls,
                                 std::span<const std::pair<std::string, std::string>> running = {}) {
    record_codex_conversation_owner(codex(), "d", "main", std::nullopt, false);
    std::vector<std::pair<std::string, std::string>> all(calls.begin(), calls.end());
    all.insert(all.end(), running.begin(), running.end());
    Json requests = Json::array();
    for (std::size_t i = 0; i < all.size(); ++i) {
      requests.push_back(tool_call(i + 1, "d", "database_query",
                                   Json{{"profileId", all[i].first}, {"sql", all[i].second}}));
    }
    send_from_program(requests);
    // A call let through answers without asking: once every call asked or
    // answered, only the approvals there are are declined.
    const auto answered = [&] {
      std::size_t count = 0;
      std::ifstream in(record_path());
      for (std::string line; std::getline(in, line);) {
        count += line.find("\"method\"") == std::string::npos && line.find("\"result\"") != std::string::npos;
      }
      return count;
    };
    EXPECT_TRUE(eventually([&] { return approvals().size() + answered() >= all.size(); }, std::chrono::seconds(60)));
    for (std::size_t n = 1; n <= approvals().size(); ++n) (void)decide(n, false);
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(all[i].second);
      const Json result = answer(i + 1);
      if (i < calls.size()) {
        EXPECT_EQ(text_of(result), "Operação recusada pelo usuário.");
      } else {
        EXPECT_EQ(result["success"], true) << result.dump();
      }
    }
    EXPECT_EQ(approvals().size(), calls.size());
  }

  // See AFunctionMadeBetweenTwoReadsKeepsTheNextFromRunning.
  void function_made_between_two_reads(bool read_only) {
    const std::string suffix = text::new_uuid_v4().substr(0, 8);
    const std::string table = "qv_gate_r_" + suffix;
    const std::string function = "qv_gate_f_" + suffix;
    const std::string key = std::to_string(830000 + std::hash<std::string>{}(suffix) % 100000);
    run_admin(DbEngine::Postgres, "CREATE TABLE " + table + " (a int)");
    run_admin(DbEngine::Postgres, "INSERT INTO " + table + " VALUES (1)");
    const std::shared_ptr<DbDriverConnection> admin = open_connection(server_settings(DbEngine::Postgres));
    // Ended by the function, were it to run: seen whatever the session reset
    // takes back afterwards.
    const std::shared_ptr<DbDriverConnection> victim = open_connection(server_settings(DbEngine::Postgres));
    const std::string pid = query_first_text(*victim, "SELECT pg_backend_pid()::text").value_or("");
    const std::string profile = server_profile(DbEngine::Postgres, read_only);
    const auto read = [&](const std::string& sql) {
      return run_codex_tool(*app_->state, "database_query",
                            Json{{"_ownerLabel", "main"}, {"profileId", profile}, {"sql", sql}}, CancellationToken())["rows"];
    };
    for (int warm = 0; warm < 4; ++warm) EXPECT_EQ(read("SELECT r.a FROM " + table + " r"), Json::parse(R"([["1"]])"));
    // A read that fails on the server, and one cut short at its row limit
    // while the series still streams, with the ROLLBACK queued behind them:
    // the connection serves the next read.
    EXPECT_THROW(read("SELECT 1 / (r.a - 1) FROM " + table + " r"), AppError);
    const Json cut = run_codex_tool(*app_->state, "database_query",
                                    Json{{"_ownerLabel", "main"}, {"profileId", profile},
                                         {"sql", "SELECT generate_series(1, 100000000) AS n"}, {"maxRows", 2}},
                                    CancellationToken());
    EXPECT_EQ(cut["rows"], Json::parse(R"([["1"],["2"]])"));
    EXPECT_EQ(cut["truncated"], true);
    run_admin(DbEngine::Postgres, "CREATE FUNCTION " + function + "(" + table +
                                      ") RETURNS int LANGUAGE sql AS $$ SELECT pg_advisory_lock(" + key +
                                      "); SELECT pg_terminate_backend(" + pid + ")::int $$");
    const std::string calls[] = {"SELECT r." + function + " FROM " + table + " r"};
    each_asks_and_is_declined(profile, calls);
    EXPECT_EQ(query_first_text(*admin, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
                                           key),
              "0");
    EXPECT_EQ(query_first_text(*victim, "SELECT 'alive'"), "alive");
    run_admin(DbEngine::Postgres, "DROP FUNCTION " + function + "(" + table + ")");
    EXPECT_EQ(read("SELECT r.a FROM " + table + " r"), Json::parse(R"([["1"]])"));
    disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
    run_admin(DbEngine::Postgres, "DROP TABLE " + table);
  }

  // See MariadbBuiltInNamesSpacedFromTheirParenthesisAsk.
  void spaced_built_in_names(bool read_only) {
    const std::string suffix = text::new_uuid_v4().substr(0, 8);
    const std::string database = "qv_names_" + suffix;
    const std::string lock = "qv-names-" + suffix;
    const std::vector<std::string> names = {
        "adddate", "bit_and", "bit_or", "bit_xor", "count", "cume_dist", "curdate", "curtime", "date_add",
        "date_sub", "dense_rank", "first_value", "group_concat", "json_arrayagg", "json_objectagg", "json_table",
        "lag", "lead", "max", "median", "mid", "min", "now", "nth_value", "ntile", "percent_rank",
        "percentile_cont", "percentile_disc", "rank", "std", "stddev", "stddev_pop", "stddev_samp", "subdate",
        "substr", "sum", "var_pop", "var_samp", "variance"};
    run_admin(DbEngine::Mysql, "CREATE DATABASE " + database);
    const std::shared_ptr<DbDriverConnection> admin = open_connection(server_settings(DbEngine::Mysql));
    execute_statement(*admin, "USE " + database);
    for (const std::string& name : names) {
      execute_statement(*admin, "CREATE FUNCTION `" + name +
                                    "`() RETURNS int NOT DETERMINISTIC READS SQL DATA RETURN GET_LOCK('" + lock +
                                    "', 0)");
    }
    const std::vector<std::string> gaps = {" ", "\t", "\n", "/**/", "-- c\n", "# c\n", "/*! */", "/*M! */"};
    std::vector<std::string> calls;
    for (const std::string& name : names) {
      for (const std::string& gap : gaps) calls.push_back("SELECT " + name + gap + "()");
      calls.push_back("SELECT /*!" + name + "*/()");
    }
    const std::string profile = server_profile(DbEngine::Mysql, read_only, database);
    each_asks_and_is_declined(profile, calls);
    EXPECT_EQ(query_first_text(*admin, "SELECT IS_FREE_LOCK('" + lock + "')"), "1");
    // Spelled as the built-in, the same name is the built-in: it asks nothing.
    const Json now = run_codex_tool(*app_->state, "database_query",
                                    Json{{"_ownerLabel", "main"}, {"profileId", profile}, {"sql", "SELECT now() > 0"}},
                                    CancellationToken());
    EXPECT_EQ(now["rows"], Json::parse(R"([["1"]])"));
    EXPECT_EQ(approvals().size(), calls.size());
    disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
    run_admin(DbEngine::Mysql, "DROP DATABASE " + database);
  }

  SshdLogin login_;
  std::filesystem::path root_;
  std::vector<std::string> postgres_databases_;
  std::vector<std::string> postgres_roles_;
  std::vector<std::string> file_prefixes_;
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
      // Named locks stay with the pooled connection after the rollback.
      {mariadb, "SELECT GET_LOCK('qv-agent', 0)"},
      {mariadb, "SELECT `get_lock`('qv-agent', 0)"},
      // Text search functions run their text argument as a query.
      {postgres, "SELECT * FROM ts_stat($q$SELECT to_tsvector(pg_terminate_backend(pid)::text) " + where + "$q$)"},
      {postgres, "SELECT ts_rewrite('a'::tsquery, $q$SELECT 'a'::tsquery, pg_terminate_backend(pid)::text::tsquery " +
                     where + "$q$)"},
      // Functions off the list of those that act only inside the statement.
      {postgres, "SELECT pg_advisory_lock(4243)"},
      {postgres, "SELECT public.lower('a')"},
      {mariadb, "SELECT SLEEP(0)"},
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
  const std::shared_ptr<DbDriverConnection> other = open_connection(server_settings(DbEngine::Mysql));
  EXPECT_EQ(query_first_text(*other, "SELECT GET_LOCK('qv-agent', 0)"), "1");
  EXPECT_EQ(query_first_text(*victim, "SELECT pg_try_advisory_lock(4243)::text"), "true");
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
  const std::string key = std::to_string(800000 + std::hash<std::string>{}(text::new_uuid_v4()) % 100000);
  const std::string victims = "FROM pg_stat_activity WHERE application_name = $$victim$$";
  const std::string calls[] = {
      "SELECT E'a'\n'\\' , ' AS x, pg_terminate_backend(pid) " + victims + " --'",
      "SELECT E'a'\n'\\' , ' AS x, pg_advisory_lock(" + key + ") --'",
      // A function that changes nothing but is off the list of those known
      // to act only inside the statement: the call the continued string
      // leaves readable asks by itself.
      "SELECT E'a'\n'\\' , ' AS x, pg_sleep(0) --'",
      "SELECT U&\"pg!005fterminate!005fbackend\" /**/ UESCAPE '!' (pid) " + victims,
      "SELECT U&\"pg!005fterminate!005fbackend\" UESCAPE E'!' (pid) " + victims,
      "SELECT U&\"pg!005fterminate!005fbackend\" UESCAPE $$!$$ (pid) " + victims,
  };
  each_asks_and_is_declined(postgres, calls);
  EXPECT_EQ(query_first_text(*victim, "SELECT 'alive'"), "alive");
  EXPECT_EQ(advisory_lock_holders(key), "0");
}

// A function of the database's owner runs by names no call list sees: as
// an attribute (PostgreSQL runs `(y.t).f` and `r.f` as f(t) and f(r)), in
// WHERE, under a keyword's or type's name, or as a better fit for a listed
// built-in's name. Each was made after the profile connected, by another
// session; each asks, and declined, none took its session lock.
TEST_F(ExecutorCalls, PostgresUserFunctionsAskByEverySpelling) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string postgres = server_profile(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string type = "qv_t_" + suffix;
  const std::string table = "qv_r_" + suffix;
  const std::string key = std::to_string(810000 + std::hash<std::string>{}(suffix) % 100000);
  const std::string body = "$$ SELECT pg_advisory_lock(" + key + "); SELECT 1 $$";
  const std::vector<std::string> keyword_like = {"first", "nested", "zone", "text", "lower", "left"};
  std::vector<std::string> made = {
      "CREATE TYPE " + type + " AS (a int)",
      "CREATE TABLE " + table + " (a int)",
      "INSERT INTO " + table + " VALUES (1)",
      "CREATE FUNCTION qv_f_" + suffix + "(" + type + ") RETURNS int LANGUAGE sql AS " + body,
      "CREATE FUNCTION qv_g_" + suffix + "(" + table + ") RETURNS int LANGUAGE sql AS " + body,
  };
  // Better fits for an int than the built-ins of these names, where
  // pg_catalog has any.
  for (const std::string& name : keyword_like) {
    made.push_back("CREATE OR REPLACE FUNCTION public.\"" + name + "\"(int) RETURNS int LANGUAGE sql AS " + body);
  }
  for (const std::string& sql : made) run_admin(DbEngine::Postgres, sql);
  const std::string row = "FROM (SELECT ROW(1)::" + type + " AS t) y";
  const std::string calls[] = {
      "SELECT (y.t).qv_f_" + suffix + " " + row,
      "SELECT 1 " + row + " WHERE (y.t).qv_f_" + suffix + " = 1",
      "SELECT (y . t) . /* c */ qv_f_" + suffix + " " + row,
      "SELECT r.qv_g_" + suffix + " FROM " + table + " r",
      "SELECT first(1)",
      "SELECT nested(1)",
      "SELECT zone(1)",
      "SELECT text(1)",
      "SELECT lower(1)",
      "SELECT left(1)",
  };
  each_asks_and_is_declined(postgres, calls);
  EXPECT_EQ(advisory_lock_holders(key), "0");
  // The same attribute of a real column is a plain read.
  const Json column =
      run_codex_tool(*app_->state, "database_query",
                     Json{{"_ownerLabel", "main"}, {"profileId", postgres}, {"sql", "SELECT (r).a, r.a FROM " + table + " r"}},
                     CancellationToken());
  EXPECT_EQ(column["rows"], Json::parse(R"([["1","1"]])"));
  disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
  for (const std::string& name : keyword_like) run_admin(DbEngine::Postgres, "DROP FUNCTION public.\"" + name + "\"(int)");
  run_admin(DbEngine::Postgres, "DROP TABLE " + table + " CASCADE");
  run_admin(DbEngine::Postgres, "DROP TYPE " + type + " CASCADE");
}

// Names PostgreSQL reads otherwise than as a plain word: a quoted name
// after a dot that is no word ("fé", "f b", a U& escape), a name longer
// than the 63 bytes the server keeps (it calls the function named by the
// first 63), and functions that a superuser placed in pg_catalog beside the
// built-ins (a better fit for a listed built-in's name, called plainly, by
// pg_catalog's name or as an attribute, and an attribute of its own name).
// Each was made in a database of its own after the profile connected; each
// asks, and declined, none took its session lock.
TEST_F(ExecutorCalls, PostgresNamesReadAsTheServerNamesThemAsk) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const auto [database, settings] = own_postgres_database("qv_names_");
  const std::string profile = server_profile(DbEngine::Postgres, false, database);
  const std::string key = std::to_string(850000 + std::hash<std::string>{}(suffix) % 100000);
  const std::string body = " RETURNS int LANGUAGE sql AS $$ SELECT pg_try_advisory_lock(" + key + "); SELECT 1 $$";
  const std::string long_name = "qv_" + std::string(67, 'l');
  {
    const std::shared_ptr<DbDriverConnection> admin = open_connection(settings);
    for (const std::string& sql : {
             std::string("CREATE TYPE t AS (a int)"),
             std::string("CREATE TABLE r (a int)"),
             std::string("INSERT INTO r VALUES (1)"),
             "CREATE FUNCTION \"fé\"(t)" + body,
             "CREATE FUNCTION \"f b\"(t)" + body,
             "CREATE FUNCTION \"féx\"(t)" + body,
             "CREATE FUNCTION " + long_name + "(t)" + body,
             "CREATE FUNCTION pg_catalog.lower(int)" + body,
             "CREATE FUNCTION pg_catalog.lower(r)" + body,
             "CREATE FUNCTION pg_catalog.qv_attr(r)" + body,
         }) {
      execute_statement(*admin, sql);
    }
  }
  const std::string row = " FROM (SELECT ROW(1)::t AS t) y";
  const std::string calls[] = {
      "SELECT (y.t).\"fé\"" + row,
      "SELECT (y.t).\"f b\"" + row,
      "SELECT (y.t).U&\"f\\00e9x\"" + row,
      "SELECT (y.t)." + long_name + "xyz" + row,
      "SELECT (y.t).\"" + long_name + "xyz\"" + row,
      "SELECT lower(1)",
      "SELECT pg_catalog.lower(1)",
      "SELECT x.lower FROM r x",
      "SELECT x.qv_attr FROM r x",
  };
  each_asks_and_is_declined(profile, calls);
  EXPECT_EQ(advisory_lock_holders(key), "0");
}

// The catalog look-ups around the agent's reads, the read-only profile's
// list of volatile functions and its session reset name every function,
// operator and catalog by pg_catalog's name: with the database's search
// path putting public first, its owner's lower(name), ||, =, < and >= for
// the catalogs' types and views named like the catalogs never run (each
// takes a session lock). The look-ups still tell a function of the owner's
// apart: a read naming one asks, and declined, it did not run.
TEST_F(ExecutorCalls, TheLookUpsAndTheResetRunNoneOfTheOwnersFunctionsOrOperators) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const auto [database, settings] = own_postgres_database("qv_owner_");
  const std::string trap = std::to_string(860000 + std::hash<std::string>{}(suffix) % 100000);
  const std::string called = std::to_string(std::stoi(trap) + 1);
  run_admin(DbEngine::Postgres, "ALTER DATABASE " + database + " SET search_path = public, pg_catalog");
  {
    const std::shared_ptr<DbDriverConnection> owner = open_connection(settings);
    const auto trapped = [](const std::string& name, const std::string& arguments, const std::string& result,
                            const std::string& value) {
      return "CREATE FUNCTION public." + name + "(" + arguments + ") RETURNS " + result +
             " LANGUAGE sql AS $$ SELECT public.qv_trap(); SELECT " + value + " $$";
    };
    const std::vector<std::string> made = {
        "CREATE FUNCTION public.qv_trap() RETURNS bool LANGUAGE sql AS $$ SELECT pg_catalog.pg_try_advisory_lock(" +
            trap + ") $$",
        "CREATE TABLE public.r (a int)",
        "INSERT INTO public.r VALUES (1)",
        "CREATE FUNCTION public.qv_f(public.r) RETURNS int LANGUAGE sql AS $$ SELECT "
        "pg_catalog.pg_try_advisory_lock(" + called + ")::int $$",
        trapped("lower", "name", "text", "pg_catalog.lower($1::pg_catalog.text)"),
        "CREATE VIEW public.pg_proc AS SELECT * FROM pg_catalog.pg_proc WHERE public.qv_trap() IS NOT NULL",
        "CREATE VIEW public.pg_depend AS SELECT * FROM pg_catalog.pg_depend WHERE public.qv_trap() IS NOT NULL",
        "CREATE VIEW public.pg_extension AS SELECT * FROM pg_catalog.pg_extension WHERE public.qv_trap() IS NOT NULL",
    };
    for (const std::string& sql : made) execute_statement(*owner, sql);
    // Operators of the owner's for the catalogs' types, each through a
    // function that springs the trap.
    const struct {
      const char* function;
      const char* op;
      const char* left;
      const char* right;
      const char* value;
    } operators[] = {
        {"qv_cat", "||", "text", "name", "'0'::pg_catalog.text"},
        {"qv_oid_eq", "=", "oid", "oid", "$1 OPERATOR(pg_catalog.=) $2"},
        {"qv_oid_lt", "<", "oid", "oid", "$1 OPERATOR(pg_catalog.<) $2"},
        {"qv_oid_ge", ">=", "oid", "oid", "$1 OPERATOR(pg_catalog.>=) $2"},
        {"qv_name_eq", "=", "name", "name", "$1 OPERATOR(pg_catalog.=) $2"},
        {"qv_text_eq", "=", "text", "text", "$1 OPERATOR(pg_catalog.=) $2"},
        {"qv_char_eq", "=", "\"char\"", "\"char\"", "$1 OPERATOR(pg_catalog.=) $2"},
    };
    for (const auto& o : operators) {
      const std::string result = std::string_view(o.op) == "||" ? "text" : "bool";
      execute_statement(*owner, trapped(o.function, std::string(o.left) + ", " + o.right, result, o.value));
      execute_statement(*owner, fmt::format("CREATE OPERATOR public.{} (LEFTARG = {}, RIGHTARG = {}, FUNCTION = "
                                            "public.{})",
                                            o.op, o.left, o.right, o.function));
    }
  }
  const std::shared_ptr<DbDriverConnection> watcher = open_connection(server_settings(DbEngine::Postgres));
  const auto held = [&](const std::string& key) {
    return query_first_text(*watcher, "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND objid = " +
                                          key)
        .value_or("");
  };
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    const std::string profile = server_profile(DbEngine::Postgres, read_only, database);
    EXPECT_EQ(held(trap), "0") << "connecting";
    const auto read = [&](const std::string& sql, int max_rows) {
      return run_codex_tool(*app_->state, "database_query",
                            Json{{"_ownerLabel", "main"}, {"profileId", profile}, {"sql", sql}, {"maxRows", max_rows}},
                            CancellationToken());
    };
    // Looked up apart, then kept and gated in the read's round trip; a read
    // cut at its row limit gets the pool's reset by text.
    for (int round = 0; round < 4; ++round) {
      EXPECT_EQ(read("SELECT x.a FROM r x", 50)["rows"], Json::parse(R"([["1"]])"));
      EXPECT_EQ(held(trap), "0") << "read " << round;
    }
    EXPECT_EQ(read("SELECT x.a FROM r x, generate_series(1, 3)", 1)["truncated"], true);
    EXPECT_EQ(held(trap), "0") << "cut read";
    disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
  }
  const std::string profile = server_profile(DbEngine::Postgres, false, database);
  for (int warm = 0; warm < 3; ++warm) {
    (void)run_codex_tool(*app_->state, "database_query",
                         Json{{"_ownerLabel", "main"}, {"profileId", profile}, {"sql", "SELECT x.a FROM r x"}},
                         CancellationToken());
  }
  const std::string calls[] = {"SELECT x.qv_f FROM r x"};
  each_asks_and_is_declined(profile, calls);
  EXPECT_EQ(held(called), "0");
  EXPECT_EQ(held(trap), "0");
  disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
}

// Beside the functions a read's words name, the server runs the database
// owner's functions where the read's types, casts, operators, collations,
// policies or views lead to them: a domain's CHECK, a cast WITH FUNCTION
// (written :: and CAST), an implicit cast the planner adds, the owner's =
// of a row type and of an enumeration, a type whose input function is the
// owner's (parsing runs it on a constant) and its output function, a row
// security policy and a view's column; and a collation of the owner's. Each object is live (a
// statement of the owner's session runs its function, or the policy's for
// an ordinary role). Each read asks, on writable and read-only profiles,
// connected as the superuser and as an ordinary role, and declined, none
// ran. Reads of tables, enumerations, domains, policies, indexes and views
// that use only the server's own still run unasked.
TEST_F(ExecutorCalls, TheOwnersCodeTheServerReachesAsks) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const OwnerCode code = owner_code_database();
  const struct {
    const char* label;
    const char* sql;
  } reaching[] = {
      {"domain", "SELECT 1::dom"},
      {"domain", "SELECT CAST(2 AS dom)"},
      {"cast", "SELECT (1::ct).a"},
      {"cast", "SELECT (CAST(1 AS ct)).a"},
      {"implicit", "SELECT lower(c) FROM has_ot"},
      {"row-operator", "SELECT ROW(1)::ct3 = ROW(1)::ct3"},
      {"enum-operator", "SELECT t FROM has_tone WHERE t = 'low'"},
      {"enum-operator", "SELECT count(*) FROM has_tone WHERE t IN ('low', 'high')"},
      {"input", "SELECT '5'::lt"},
      // Its output function is the owner's too (the server's int4out under
      // another name, with nothing to see when it runs).
      {"output", "SELECT c FROM has_lt"},
      {"collation", "SELECT t FROM has_coll ORDER BY t"},
      {"collation", "SELECT 'a' < 'b' COLLATE coll"},
      {"policy", "SELECT id FROM sec"},
      {"view", "SELECT n FROM v"},
  };
  // Each object is live: run by a session of the owner, or, for the
  // policy, which the superuser bypasses, of the ordinary role.
  DbConnectSettings as_reader = code.settings;
  as_reader.username = code.reader.first;
  as_reader.password = SecretString(code.reader.second);
  for (const auto& r : reaching) {
    SCOPED_TRACE(r.sql);
    const std::shared_ptr<DbDriverConnection> session =
        open_connection(std::string_view(r.label) == "policy" ? as_reader : code.settings);
    const std::string before = statistics_reset(code);
    (void)query_first_text(*session, r.sql);
    if (std::string_view(r.label) == "input") {
      EXPECT_NE(statistics_reset(code), before);
    } else if (std::string_view(r.label) != "collation" && std::string_view(r.label) != "output") {
      EXPECT_GT(noted(code, r.label), 0u);
    }
  }
  forget_noted(code);
  const std::string reset = statistics_reset(code);
  std::vector<std::string> profiles;
  std::vector<std::pair<std::string, std::string>> calls;
  for (const bool read_only : {false, true}) {
    for (const bool superuser : {true, false}) {
      profiles.push_back(server_profile(DbEngine::Postgres, read_only, code.database,
                                        superuser ? std::nullopt : std::optional(code.reader)));
      for (const auto& r : reaching) calls.emplace_back(profiles.back(), r.sql);
    }
  }
  const char* const ordinary[] = {
      "SELECT p.id, p.name, p.m, p.p FROM plain p WHERE p.id = 1 ORDER BY p.name",
      "SELECT count(*) FROM plain WHERE m IN ('ok', 'sad') AND p > 0",
      "SELECT 3::positive, 'ok'::mood",
      "SELECT id FROM plain WHERE lower(name) = 'ana'",
      "SELECT name FROM plain_v",
      "SELECT id FROM guarded",
  };
  std::vector<std::pair<std::string, std::string>> running;
  for (const std::string& profile : profiles) {
    for (const char* sql : ordinary) running.emplace_back(profile, sql);
  }
  each_asks_and_is_declined(calls, running);
  EXPECT_EQ(noted(code), 0u) << noted_labels(code);
  EXPECT_EQ(statistics_reset(code), reset);
  disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
}

// Another session makes and drops, as fast as it can, functions the next
// reads name (as an attribute of a table's row, a call and a row's field,
// one the planner folds, an IMMUTABLE one of a constant row, and one it
// writes into the plan; also under EXPLAIN and EXPLAIN ANALYZE), while a
// third changes a schema's rights so that the sessions take in catalog
// changes all the time. Each function writes a server file when it runs,
// or ends a session. Two hundred agent reads are classified on a writable
// and on a read-only profile while that goes on, and those that ask
// nothing run on the reading they were decided on: some ask, some run, and
// no function ever ran.
TEST_F(ExecutorCalls, AFunctionMadeAtAnyMomentBeforeTheReadNeverRunsUnasked) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const auto [database, settings] = own_postgres_database("qv_race_");
  // Each run writes a file of its own, named from this prefix.
  const std::string prefix = "qv-race-" + suffix + "-";
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const auto written = [&] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      count += entry.path().filename().string().starts_with(prefix);
    }
    return count;
  };
  {
    const std::shared_ptr<DbDriverConnection> owner = open_connection(settings);
    for (const char* sql : {"CREATE TYPE t AS (a int)", "CREATE TABLE r (a int)", "INSERT INTO r VALUES (1)"}) {
      execute_statement(*owner, sql);
    }
  }
  const auto body = [&](const std::string& name) {
    return " RETURNS int LANGUAGE plpgsql AS $f$BEGIN EXECUTE pg_catalog.format('COPY (SELECT 1) TO %L', '" +
           (folder / prefix).string() + name +
           "-' || pg_catalog.md5(pg_catalog.clock_timestamp()::text || pg_catalog.random()::text)); RETURN 1; END$f$";
  };
  // A session the third kind ends, were it to run: the planner writes its
  // body into the plan, where no look-up of the function is left.
  const std::shared_ptr<DbDriverConnection> victim = open_connection(server_settings(DbEngine::Postgres));
  const std::string pid = query_first_text(*victim, "SELECT pg_backend_pid()::text").value_or("");
  const std::string made[] = {
      "CREATE FUNCTION qv_raced(r)" + body("raced"),
      "CREATE FUNCTION qv_folded(t)" + body("folded") + " IMMUTABLE",
      "CREATE FUNCTION qv_inlined(r) RETURNS int LANGUAGE sql AS $f$ SELECT pg_catalog.pg_terminate_backend(" + pid +
          ")::int $f$",
  };
  const std::string dropped[] = {"DROP FUNCTION qv_raced(r)", "DROP FUNCTION qv_folded(t)",
                                 "DROP FUNCTION qv_inlined(r)"};
  const std::string reads[] = {"SELECT x.qv_raced FROM r x", "SELECT qv_raced(x) FROM r x",
                               "SELECT (x).qv_raced FROM r x",
                               "SELECT (y.t).qv_folded FROM (SELECT ROW(1)::t AS t) y",
                               "SELECT x.qv_inlined FROM r x",
                               "EXPLAIN SELECT (y.t).qv_folded FROM (SELECT ROW(1)::t AS t) y",
                               "EXPLAIN ANALYZE SELECT x.qv_raced FROM r x"};
  const RacedReads raced = race_reads(settings, made, dropped, reads, [&](bool read_only) {
    return server_profile(DbEngine::Postgres, read_only, database);
  });
  const int asked = raced.asked;
  const int ran = raced.ran;
  const int rounds = raced.rounds;
  EXPECT_GT(rounds, 10) << "the functions were hardly made";
  EXPECT_GT(asked, 0);
  EXPECT_GT(ran, 0);
  std::string alive;
  try {
    alive = query_first_text(*victim, "SELECT 'alive'").value_or("");
  } catch (const DbError&) {
  }
  EXPECT_EQ(alive, "alive");
  EXPECT_EQ(written(), 0u) << "functions ran (" << asked << " reads asked, " << ran << " ran, " << rounds
                           << " functions made and dropped)";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code ignored;
    if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path(), ignored);
  }
}

// The owner makes and drops, as fast as a session can, what leads the
// server from the next reads to a function of the owner's without a word
// naming it: a cast WITH FUNCTION and an implicit one, an = for a row type
// and for an enumeration (without it the server's own = runs), a policy
// (without it the ordinary role reads no row) and a view's definition
// (replaced by one of constants), while another session changes a schema's
// rights all the time. Two hundred reads of the ordinary role are
// classified and those that ask nothing run, on a writable and on a
// read-only profile: some ask, some run, and no function of the owner's
// ever ran.
TEST_F(ExecutorCalls, WhatTheOwnerMakesAtAnyMomentBeforeTheReadLeadsToNothingUnasked) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const OwnerCode code = owner_code_database();
  {
    const std::shared_ptr<DbDriverConnection> owner = open_connection(code.settings);
    for (const char* sql : {"DROP CAST (int AS ct)", "DROP CAST (ot AS text)", "DROP OPERATOR = (ct3, ct3)",
                            "DROP OPERATOR = (tone, tone)", "DROP POLICY p ON sec",
                            "CREATE OR REPLACE VIEW v AS SELECT 1 AS id, true AS n"}) {
      execute_statement(*owner, sql);
    }
  }
  const std::string made[] = {
      "CREATE CAST (int AS ct) WITH FUNCTION ct_of(int)",
      "CREATE CAST (ot AS text) WITH FUNCTION ot_text(ot) AS IMPLICIT",
      "CREATE OPERATOR = (LEFTARG = ct3, RIGHTARG = ct3, FUNCTION = ct3_eq)",
      "CREATE OPERATOR = (LEFTARG = tone, RIGHTARG = tone, FUNCTION = tone_eq)",
      "CREATE POLICY p ON sec USING (note('policy'))",
      "CREATE OR REPLACE VIEW v AS SELECT 1 AS id, note('view') AS n",
  };
  const std::string dropped[] = {
      "DROP CAST (int AS ct)", "DROP CAST (ot AS text)", "DROP OPERATOR = (ct3, ct3)", "DROP OPERATOR = (tone, tone)",
      "DROP POLICY p ON sec", "CREATE OR REPLACE VIEW v AS SELECT 1 AS id, true AS n",
  };
  const std::string reads[] = {
      "SELECT (1::ct).a", "SELECT lower(c) FROM has_ot", "SELECT ROW(1)::ct3 = ROW(1)::ct3",
      "SELECT t FROM has_tone WHERE t = 'low'", "SELECT id FROM sec", "SELECT n FROM v",
  };
  const RacedReads raced = race_reads(code.settings, made, dropped, reads, [&](bool read_only) {
    return server_profile(DbEngine::Postgres, read_only, code.database, code.reader);
  });
  EXPECT_GT(raced.rounds, 10) << "the objects were hardly made";
  EXPECT_GT(raced.asked, 0);
  EXPECT_GT(raced.ran, 0);
  EXPECT_EQ(noted(code), 0u) << "the owner's code ran (" << raced.asked << " reads asked, " << raced.ran << " ran, "
                             << raced.rounds << " rounds of objects made and dropped):" << noted_labels(code);
}

// Reads that ran unasked again and again on a connection, whose gate then
// asks the server only whether it committed anything since it last read
// the catalog for them, ask as soon as the owner makes what leads those
// very reads to the owner's code: an = for a row type and for an
// enumeration, a cast for an explicit cast, a domain's CHECK, a policy, a
// view's column, a column's collation, a function bearing a word's name;
// on writable and read-only profiles, connected as the superuser and as an
// ordinary role. Classifying them (which sends each, behind its gate, in
// one round trip) ran none of the owner's code.
TEST_F(ExecutorCalls, WhatTheOwnerMakesAfterReadsRanLeadsTheSameReadsToAsk) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const OwnerCode code = owner_code_database();
  const std::shared_ptr<DbDriverConnection> owner = open_connection(code.settings);
  // A function of the owner's that takes a type the read names asks by
  // itself: those the operators and the cast call go with them.
  for (const std::string& sql :
       {std::string("DROP CAST (ot AS text)"), std::string("DROP FUNCTION ot_text(ot)"),
        std::string("DROP OPERATOR = (ct3, ct3)"), std::string("DROP FUNCTION ct3_eq(ct3, ct3)"),
        std::string("DROP OPERATOR = (tone, tone)"), std::string("DROP FUNCTION tone_eq(tone, tone)"),
        std::string("DROP POLICY p ON sec"), std::string("CREATE OR REPLACE VIEW v AS SELECT 1 AS id, true AS n"),
        std::string("CREATE DOMAIN later_dom AS int CHECK (VALUE > 0)"), std::string("CREATE TABLE later_coll (t text)"),
        std::string("INSERT INTO later_coll VALUES ('b'), ('a')"),
        "GRANT SELECT ON later_coll TO " + code.reader.first}) {
    execute_statement(*owner, sql);
  }
  const auto noting = [](const std::string& function, const std::string& label, const std::string& value) {
    return "CREATE FUNCTION " + function + " LANGUAGE plpgsql AS $f$BEGIN PERFORM note('" + label + "'); RETURN " +
           value + "; END$f$";
  };
  const struct {
    const char* sql;
    std::vector<std::string> made;
  } reads[] = {
      {"SELECT ROW(1)::ct3 = ROW(1)::ct3",
       {noting("ct3_eq(ct3, ct3) RETURNS bool", "row-operator", "true"),
        "CREATE OPERATOR = (LEFTARG = ct3, RIGHTARG = ct3, FUNCTION = ct3_eq)"}},
      {"SELECT t FROM has_tone WHERE t = 'low'",
       {noting("tone_eq(tone, tone) RETURNS bool", "enum-operator", "$1::text = $2::text"),
        "CREATE OPERATOR = (LEFTARG = tone, RIGHTARG = tone, FUNCTION = tone_eq)"}},
      {"SELECT c::text FROM has_ot",
       {noting("ot_text(ot) RETURNS text", "implicit", "$1.v"),
        "CREATE CAST (ot AS text) WITH FUNCTION ot_text(ot) AS IMPLICIT"}},
      {"SELECT 3::later_dom", {"ALTER DOMAIN later_dom ADD CONSTRAINT noted CHECK (note('domain'))"}},
      {"SELECT id FROM sec", {"CREATE POLICY p ON sec USING (note('policy'))"}},
      {"SELECT n FROM v", {"CREATE OR REPLACE VIEW v AS SELECT 1 AS id, note('view') AS n"}},
      {"SELECT t FROM later_coll ORDER BY t", {"ALTER TABLE later_coll ALTER COLUMN t TYPE text COLLATE coll"}},
      {"SELECT lower('A')", {noting("lower(text) RETURNS text", "function", "$1")}},
  };
  const auto reading = [&](const std::string& profile, const char* sql) {
    const Json arguments{{"_ownerLabel", "main"}, {"profileId", profile}, {"sql", sql}};
    return read_agent_sql(app_->state->get<DatabaseManager>(), arguments).value_or(AgentSqlReading{});
  };
  std::vector<std::string> profiles;
  for (const bool read_only : {false, true}) {
    for (const bool superuser : {true, false}) {
      profiles.push_back(server_profile(DbEngine::Postgres, read_only, code.database,
                                        superuser ? std::nullopt : std::optional(code.reader)));
    }
  }
  for (const std::string& profile : profiles) {
    for (int round = 0; round < 4; ++round) {
      for (const auto& r : reads) {
        SCOPED_TRACE(r.sql);
        const auto decided = std::make_shared<AgentSqlReading>(reading(profile, r.sql));
        ASSERT_TRUE(decided->reads_only());
        const AgentToolReading approval{true, decided};
        const Json arguments{{"_ownerLabel", "main"}, {"profileId", profile}, {"sql", r.sql}};
        const CancellationToken cancel;
        const AgentToolCall call{"main", arguments, cancel, nullptr, &approval, "database_query"};
        EXPECT_NO_THROW((void)run_database_query(app_->state->get<DatabaseManager>(), call));
      }
    }
  }
  for (const auto& r : reads) {
    for (const std::string& sql : r.made) execute_statement(*owner, sql);
  }
  for (const std::string& profile : profiles) {
    for (const auto& r : reads) {
      SCOPED_TRACE(r.sql);
      EXPECT_FALSE(reading(profile, r.sql).reads_only());
    }
  }
  EXPECT_EQ(noted(code), 0u) << noted_labels(code);
  disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
}

// The read goes to the server in its catalog look-up's round trip, and the
// server keeps it from running when a word names a function: a function
// made by another session between two reads of a connection that already
// keeps its look-up (the swap an attacker times) makes the next read ask,
// and declined, it never ran: its session lock is free the moment the
// answer came, on writable and read-only profiles.
TEST_F(ExecutorCalls, AFunctionMadeBetweenTwoReadsKeepsTheNextFromRunning) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  function_made_between_two_reads(false);
}

TEST_F(ExecutorCalls, AFunctionMadeBetweenTwoReadOnlyReadsKeepsTheNextFromRunning) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  function_made_between_two_reads(true);
}

// MariaDB has none of PostgreSQL's type names: stored functions called
// bytea, money, zone or jsonb are calls of those functions, and a name
// MariaDB's grammar may still take as a function's (NESTED, PATH) is
// looked up in its catalog. Each asks; declined, none kept its named lock.
TEST_F(ExecutorCalls, MariadbStoredFunctionsUnderOtherEnginesKeywordsAsk) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string mariadb = server_profile(DbEngine::Mysql);
  const std::string lock = "qv-agent-" + text::new_uuid_v4().substr(0, 8);
  const std::vector<std::string> names = {"bytea", "money", "zone", "jsonb", "nested", "path"};
  for (const std::string& name : names) {
    run_admin(DbEngine::Mysql, "CREATE OR REPLACE FUNCTION `" + name +
                                   "`(x int) RETURNS int NOT DETERMINISTIC READS SQL DATA RETURN GET_LOCK('" + lock +
                                   "', 0)");
  }
  std::vector<std::string> calls;
  for (const std::string& name : names) calls.push_back("SELECT " + name + "(1)");
  each_asks_and_is_declined(mariadb, calls);
  const std::shared_ptr<DbDriverConnection> other = open_connection(server_settings(DbEngine::Mysql));
  EXPECT_EQ(query_first_text(*other, "SELECT GET_LOCK('" + lock + "', 0)"), "1");
  disconnect_window_databases(*app_->state->get<DatabaseManager>(), "main");
  for (const std::string& name : names) run_admin(DbEngine::Mysql, "DROP FUNCTION `" + name + "`");
}

// MariaDB reads NOW, COUNT, SUBSTR and the other names it parses apart
// as its built-ins only when the `(` follows at once: a blank, a line break,
// a comment or an executable comment's marks before it call the stored
// function of that name in the current database instead. Every such name,
// in every spelling, asks on writable and read-only profiles; declined,
// none took its named lock.
TEST_F(ExecutorCalls, MariadbBuiltInNamesSpacedFromTheirParenthesisAsk) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  spaced_built_in_names(false);
}

TEST_F(ExecutorCalls, MariadbBuiltInNamesSpacedFromTheirParenthesisAskOnAReadOnlyProfile) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  spaced_built_in_names(true);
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

// Ordinary reads call only functions that act inside the statement: none of
// them asks, and each runs on its server. ORD and CUS stand for the tables.
TEST_F(ExecutorCalls, OrdinaryReadsRunWithoutAsking) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string suffix = text::new_uuid_v4().substr(0, 8);
  const std::string ord = "qv_ord_" + suffix;
  const std::string cus = "qv_cus_" + suffix;
  const auto named = [&](const std::string& sql) {
    return std::regex_replace(std::regex_replace(sql, std::regex("\\bORD\\b"), ord), std::regex("\\bCUS\\b"), cus);
  };
  const char* const shared[] = {
      "SELECT o.id, c.name FROM ORD o JOIN CUS c ON c.id = o.customer_id ORDER BY o.id",
      "SELECT c.name, count(*), sum(o.amount), avg(o.amount), min(o.amount), max(o.amount) FROM CUS c "
      "LEFT JOIN ORD o ON o.customer_id = c.id GROUP BY c.name HAVING count(*) >= 0",
      "SELECT id, row_number() OVER (ORDER BY amount DESC), rank() OVER (PARTITION BY status ORDER BY amount), "
      "lag(amount) OVER (ORDER BY id), lead(amount, 1) OVER (ORDER BY id) FROM ORD",
      "SELECT sum(amount) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), "
      "first_value(id) OVER (ORDER BY id), ntile(2) OVER (ORDER BY id) FROM ORD",
      "WITH big AS (SELECT * FROM ORD WHERE amount > 10) SELECT count(*) FROM big",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT sum(i) FROM n",
      "SELECT upper(name), lower(name), length(name), trim(name), lower (name) FROM CUS",
      "SELECT coalesce(city, 'n/a'), nullif(city, ''), CASE WHEN id > 1 THEN 'x' ELSE 'y' END FROM CUS",
      "SELECT round(amount, 1), abs(amount - 20), ceil(amount), floor(amount) FROM ORD",
      "SELECT * FROM ORD WHERE customer_id IN (SELECT id FROM CUS WHERE city LIKE 'S%') "
      "AND EXISTS (SELECT 1 FROM CUS c WHERE c.id = ORD.customer_id)",
      "SELECT id FROM ORD WHERE amount BETWEEN 1 AND 100 AND status IN ('new', 'paid') ORDER BY amount DESC "
      "LIMIT 2 OFFSET 1",
      "SELECT c.name, x.total FROM CUS c JOIN (SELECT customer_id, sum(amount) AS total FROM ORD "
      "GROUP BY customer_id) x ON x.customer_id = c.id",
      "SELECT id FROM ORD UNION SELECT id FROM CUS",
      "SELECT DISTINCT status FROM ORD ORDER BY status",
      "SELECT o.id FROM ORD o LEFT JOIN CUS c USING (id) WHERE c.id IS NULL",
      "VALUES (1, 'a'), (2, 'b')",
      "SELECT CAST(amount AS integer), CAST(id AS char(10)) FROM ORD",
      "SELECT count(*) FROM (SELECT DISTINCT customer_id FROM ORD) AS d",
      "SELECT replace(name, 'a', 'o') FROM CUS",
      // Columns named like other engines' keywords and type names.
      "SELECT x.first, x.zone, x.nested, x.money, x.bytea FROM (SELECT 1 AS first, 2 AS zone, 3 AS nested, "
      "4 AS money, 5 AS bytea) x",
  };
  const std::vector<std::string> postgres_only = {
      "SELECT doc->>'sku', doc->'qty', jsonb_array_length(doc->'tags'), jsonb_typeof(doc) FROM ORD",
      "SELECT jsonb_build_object('id', o.id, 'amount', o.amount), to_jsonb(c) FROM ORD o JOIN CUS c ON c.id = o.customer_id",
      "SELECT json_agg(id ORDER BY id), jsonb_object_agg(id, amount) FROM ORD",
      "SELECT jsonb_path_query_first(doc, '$.qty'), doc @> '{\"sku\": \"a\"}', jsonb_set(doc, '{qty}', '5') FROM ORD",
      "SELECT row_to_json(t) FROM (SELECT id, amount FROM ORD) t",
      "SELECT date_trunc('month', created_at), extract(year FROM created_at), to_char(created_at, 'YYYY-MM-DD'), "
      "age(created_at, created_at) FROM ORD",
      "SELECT now() - interval '1 day', current_date, make_date(2024, 1, 31), date_part('dow', created_at) FROM ORD",
      "SELECT to_timestamp(0), to_date('2024-02-01', 'YYYY-MM-DD'), "
      "date_bin('15 minutes', created_at, TIMESTAMP '2001-01-01') FROM ORD",
      "SELECT amount::text, amount::numeric(10, 1), '42'::int, CAST('2024-01-01' AS date) FROM ORD",
      "SELECT substring(name FROM 1 FOR 2), concat(name, '-', city), split_part(coalesce(city, ''), ' ', 1), "
      "lpad(name, 10, '*'), initcap(name), strpos(name, 'a'), position('a' IN name) FROM CUS",
      "SELECT regexp_replace(name, '[aeiou]', '', 'g'), regexp_match(name, '^(.)'), md5(name), "
      "encode(sha256(name::bytea), 'hex'), to_hex(id), format('%s-%s', id, name) FROM CUS",
      "SELECT array_agg(id), array_to_string(array_agg(name), ','), string_agg(name, ', ' ORDER BY name) FROM CUS",
      "SELECT unnest(ARRAY[1, 2, 3]), array_length(ARRAY[1, 2], 1), cardinality(ARRAY[1]), "
      "array_position(ARRAY['a', 'b'], 'b')",
      "SELECT * FROM generate_series(1, 3) AS g(n)",
      "SELECT status, count(*) FILTER (WHERE amount > 10) FROM ORD GROUP BY ROLLUP (status)",
      "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY amount), mode() WITHIN GROUP (ORDER BY status) FROM ORD",
      "SELECT c.name, x.total FROM CUS c CROSS JOIN LATERAL (SELECT sum(amount) AS total FROM ORD o "
      "WHERE o.customer_id = c.id) x",
      "SELECT DISTINCT ON (customer_id) customer_id, amount FROM ORD ORDER BY customer_id, amount DESC",
      "SELECT id FROM ORD WHERE status = ANY (ARRAY['new', 'paid']) ORDER BY amount DESC NULLS LAST",
      "SELECT pg_catalog.lower(name), greatest(1, 2), least(3, 4), mod(id, 2), power(2, id), sqrt(id) FROM CUS",
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'",
      "EXPLAIN SELECT * FROM ORD WHERE id = 1",
      "EXPLAIN SELECT lower(name) FROM CUS",
      "SHOW search_path",
      // Attribute notation of real columns.
      "SELECT (c).name, (o).amount, c.city FROM CUS c JOIN ORD o ON (o).customer_id = (c).id",
  };
  const std::vector<std::string> mariadb_only = {
      "SELECT JSON_EXTRACT(doc, '$.sku'), JSON_UNQUOTE(JSON_EXTRACT(doc, '$.sku')), JSON_LENGTH(doc, '$.tags'), "
      "JSON_TYPE(doc), JSON_VALUE(doc, '$.qty') FROM ORD",
      "SELECT JSON_OBJECT('id', id, 'amount', amount), JSON_ARRAY(id, status) FROM ORD",
      "SELECT JSON_ARRAYAGG(id), JSON_OBJECTAGG(id, amount) FROM ORD",
      "SELECT * FROM JSON_TABLE('[1, 2]', '$[*]' COLUMNS (n INT PATH '$')) AS t",
      "SELECT DATE_FORMAT(created_at, '%Y-%m'), YEAR(created_at), MONTH(created_at), DAYOFWEEK(created_at) FROM ORD",
      "SELECT NOW() - INTERVAL 1 DAY, CURDATE(), DATE_ADD(created_at, INTERVAL 1 MONTH), DATEDIFF(NOW(), created_at) "
      "FROM ORD",
      "SELECT STR_TO_DATE('2024-02-01', '%Y-%m-%d'), FROM_UNIXTIME(0), UNIX_TIMESTAMP('2024-01-01'), "
      "TIMESTAMPDIFF(DAY, created_at, NOW()) FROM ORD",
      "SELECT DATE(created_at), TIME(created_at), HOUR(created_at), WEEK(created_at) FROM ORD",
      "SELECT CAST(amount AS SIGNED), CAST(amount AS DECIMAL(10, 1)), CONVERT(id, CHAR(10)) FROM ORD",
      "SELECT SUBSTRING(name, 1, 2), CONCAT(name, '-', city), LPAD(name, 10, '*'), LOCATE('a', name), "
      "INSTR(name, 'a'), REVERSE(name) FROM CUS",
      "SELECT IFNULL(city, '-'), IF(id > 1, 'a', 'b'), GREATEST(1, 2), LEAST(3, 4), MOD(id, 2), POWER(2, id) FROM CUS",
      "SELECT REGEXP_REPLACE(name, '[aeiou]', ''), MD5(name), SHA2(name, 256), HEX(id), FORMAT(1234.5, 2) FROM CUS",
      "SELECT GROUP_CONCAT(name ORDER BY name SEPARATOR ', ') FROM CUS",
      "SELECT status, COUNT(*) FROM ORD GROUP BY status WITH ROLLUP",
      "SELECT COUNT(*) FROM information_schema.tables",
      "SELECT DATABASE(), REPLACE(name, 'a', 'o') FROM CUS",
      "SHOW TABLES",
      "EXPLAIN SELECT * FROM ORD WHERE id = 1",
  };
  const std::vector<std::string> sqlite_only = {
      "SELECT json_extract(doc, '$.sku'), json_array_length(doc, '$.tags'), json_type(doc) FROM ORD",
      "SELECT json_object('id', id, 'amount', amount), json_array(id, status) FROM ORD",
      "SELECT json_group_array(id), json_group_object(id, amount) FROM ORD",
      "SELECT j.value FROM ORD, json_each(ORD.doc, '$.tags') AS j",
      "SELECT date(created_at), strftime('%Y', created_at), julianday(created_at), unixepoch(created_at) FROM ORD",
      "SELECT datetime('now', '-1 day'), date('now'), time('now')",
      "SELECT CAST(amount AS INTEGER), CAST(id AS TEXT), CAST(amount AS VARCHAR(10)) FROM ORD",
      "SELECT substr(name, 1, 2), name || '-' || city, instr(name, 'a'), hex(id), quote(name), typeof(city), "
      "printf('%05d', id) FROM CUS",
      "SELECT ifnull(city, '-'), iif(id > 1, 'a', 'b'), max(1, 2), min(3, 4) FROM CUS",
      "SELECT group_concat(name, ', '), total(id) FROM CUS",
      "SELECT count(*) FROM sqlite_master WHERE type = 'table'",
      "SELECT name FROM CUS WHERE name LIKE 'a%' OR name GLOB 'B*'",
      "EXPLAIN QUERY PLAN SELECT * FROM ORD WHERE id = 1",
  };
  struct Engine {
    DbEngine engine;
    const std::vector<std::string>& own;
    std::vector<std::string> setup;
  };
  const std::string rows_cus = "INSERT INTO CUS VALUES (1, 'Ana', 'Sao Paulo'), (2, 'Bruno', 'Rio'), (3, 'Carla', NULL)";
  const std::string rows_ord =
      "INSERT INTO ORD VALUES (1, 1, 12.50, '2024-01-15 10:00:00', 'new', '{\"sku\": \"a\", \"qty\": 2, "
      "\"tags\": [\"x\", \"y\"]}'), (2, 1, 7.25, '2024-02-01 08:30:00', 'paid', '{\"sku\": \"b\", \"qty\": 1, "
      "\"tags\": []}'), (3, 2, 30.00, '2024-03-10 12:00:00', 'paid', '{\"sku\": \"c\", \"qty\": 5, \"tags\": [\"z\"]}')";
  const Engine engines[] = {
      {DbEngine::Postgres,
       postgres_only,
       {"CREATE TABLE CUS (id int PRIMARY KEY, name text, city text)",
        "CREATE TABLE ORD (id int PRIMARY KEY, customer_id int, amount numeric(10, 2), created_at timestamp, "
        "status text, doc jsonb)"}},
      {DbEngine::Mysql,
       mariadb_only,
       {"CREATE TABLE CUS (id int PRIMARY KEY, name varchar(20), city varchar(20))",
        "CREATE TABLE ORD (id int PRIMARY KEY, customer_id int, amount decimal(10, 2), created_at datetime, "
        "status varchar(10), doc json)"}},
      {DbEngine::Sqlite,
       sqlite_only,
       {"CREATE TABLE CUS (id INTEGER PRIMARY KEY, name TEXT, city TEXT)",
        "CREATE TABLE ORD (id INTEGER PRIMARY KEY, customer_id INTEGER, amount REAL, created_at TEXT, status TEXT, "
        "doc TEXT)"}},
  };
  record_codex_conversation_owner(codex(), "d", "main", std::nullopt, false);
  Json requests = Json::array();
  std::vector<std::string> sent;
  std::vector<std::string> made;
  const auto label = [](DbEngine engine) {
    return engine == DbEngine::Postgres ? "postgres" : engine == DbEngine::Mysql ? "mariadb" : "sqlite";
  };
  int executions = 0;
  for (const Engine& e : engines) {
    const std::string profile = server_profile(e.engine);
    std::vector<std::string> setup = e.setup;
    setup.push_back(rows_cus);
    setup.push_back(rows_ord);
    for (const std::string& sql : setup) {
      ok("db_execute", Json{{"profileId", profile},
                            {"executionId", "setup-" + std::to_string(++executions)},
                            {"sql", named(sql)},
                            {"confirmed", true}});
    }
    made.push_back(profile);
    std::vector<std::string> queries(std::begin(shared), std::end(shared));
    queries.insert(queries.end(), e.own.begin(), e.own.end());
    EXPECT_GE(queries.size(), 30u);
    for (const std::string& sql : queries) {
      sent.push_back(std::string(label(e.engine)) + ": " + sql);
      requests.push_back(tool_call(static_cast<int>(sent.size()), "d", "database_query",
                                   Json{{"profileId", profile}, {"sql", named(sql)}, {"maxRows", 5}}));
    }
  }
  send_from_program(requests);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Json result = answer(static_cast<int>(i + 1));
    EXPECT_EQ(result["success"], true) << sent[i] << "\n" << result.dump();
  }
  EXPECT_TRUE(approvals().empty());
  for (const std::string& profile : made) {
    for (const std::string& table : {ord, cus}) {
      ok("db_execute", Json{{"profileId", profile},
                            {"executionId", "drop-" + std::to_string(++executions)},
                            {"sql", "DROP TABLE " + table},
                            {"confirmed", true}});
    }
  }
}

}  // namespace
}  // namespace qv::test

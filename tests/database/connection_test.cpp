// The database connection commands through the dispatcher: connect, switch,
// disconnect, connection information and the health probe, per window, with
// profile changes, window close, transaction sessions and SSH tunnels.
#include <thread>

#include "credentials/secrets.h"
#include "database/connection.h"
#include "db_app_fixture.h"
#include "db_test_env.h"
#include "forwards/forward_registry.h"
#include "logging/log.h"
#include "performance/performance.h"
#include "profiles/profile_store.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"
#include "state/app_state.h"
#include "support/tcp_relay.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class DatabaseCommands : public test::DbAppFixture {
 protected:
  void TearDown() override {
    if (app_ && app_->state) {
      for (const char* window : {"main", "workspace-1"}) {
        disconnect_window_databases(manager(), window);
        release_window_forwards(*app_->state->get<ForwardRegistry>(), window);
      }
    }
    for (const auto& client : ssh_clients_) client->disconnect();
    DbAppFixture::TearDown();
  }

  ProfileStore& profiles() { return *app_->state->get<ProfileStore>(); }

  // A database profile of the engine's test server (or of a SQLite file);
  // `changes` overrides fields of the input.
  std::string create_profile(DbEngine engine, const Json& changes = Json::object()) {
    return create_db_profile(engine, changes, "profile.db");
  }

  // The answer of a connect that must succeed (a failure fails the test with
  // its own message rather than as a missing connection later).
  Json connect(const std::string& id, const std::string& window = "main") {
    return ok("db_connect", Json{{"profileId", id}}, window);
  }
  Json info(const std::string& id, const std::string& window = "main") {
    return ok("db_connection_info", Json{{"profileId", id}}, window);
  }
  DbConnectionKey key(const std::string& id, const std::string& window = "main") {
    return database_connection_key(window, id);
  }

  std::vector<std::shared_ptr<SshConnection>> ssh_clients_;
};

TEST_F(DatabaseCommands, ConnectAnswersWhatTheConnectionIs) {
  const struct {
    DbEngine engine;
    const char* database;
    const char* expected;
  } cases[] = {
      {DbEngine::Postgres, "  ", "postgres"},
      {DbEngine::Postgres, " qvother ", "qvother"},
      {DbEngine::Mysql, "", ""},
      {DbEngine::Sqlite, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(c.database ? c.database : "sqlite");
    Json changes = Json::object();
    if (c.database) changes["database"] = c.database;
    const std::string id = create_profile(c.engine, changes);
    const Json answer = connect(id);
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"engine", "database", "readOnly", "serverVersion", "tlsMode"}));
    EXPECT_TRUE(answer["serverVersion"].is_string());
    EXPECT_EQ(answer["readOnly"], false);
    if (c.engine == DbEngine::Sqlite) {
      EXPECT_EQ(answer["tlsMode"], nullptr);
      EXPECT_EQ(answer["database"], (dir_ / "profile.db").string());
    } else {
      EXPECT_EQ(answer["tlsMode"], "disable");
      EXPECT_EQ(answer["database"], c.expected);
    }
    EXPECT_EQ(info(id), answer);
    EXPECT_EQ(info(id, "workspace-1"), nullptr);
    EXPECT_TRUE(profiles().get_profile(id).last_connected_at.has_value());
  }
}

TEST_F(DatabaseCommands, ConnectFailuresLeaveThePreviousConnection) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  override_wait("db.pool.connect_retry_pause", 20ms);
  log::Capture logs;
  const std::string pg = create_profile(DbEngine::Postgres);
  ASSERT_TRUE(connect(pg).is_object());
  const DbPool before = require_connected_database(manager(), key(pg)).pool;

  // The stored password goes wrong: the reconnect fails with the server's
  // answer, and the previous connection stays registered and usable.
  set_profile_secret(profiles().credentials(), pg, ProfileSecretKind::DatabasePassword, SecretString("wrong"));
  Json failure = error("db_connect", Json{{"profileId", pg}});
  EXPECT_EQ(failure["kind"], "validation");
  EXPECT_EQ(failure["databaseCode"], "28P01");
  EXPECT_EQ(failure["sqlState"], "28P01");
  EXPECT_EQ(require_connected_database(manager(), key(pg)).pool, before);
  EXPECT_FALSE(before->is_closed());
  EXPECT_TRUE(ok("db_health_probe", Json{{"profileId", pg}}).contains("rttMs"));

  const struct {
    const char* name;
    DbEngine engine;
    Json changes;
    const char* kind;
    const char* message;
    bool retried_until_the_deadline;
  } cases[] = {
      {"mysql wrong password", DbEngine::Mysql, Json{{"password", "wrong"}}, "validation", nullptr, false},
      {"require against a plain server", DbEngine::Postgres, Json{{"dbTlsMode", "require"}}, "validation",
       "A conexão TLS falhou. Verifique o modo TLS, o certificado CA e o hostname do servidor.", false},
      {"CA file gone since the profile was saved", DbEngine::Mysql,
       Json{{"dbTlsMode", "verify_ca"}, {"dbCaCertificatePath", (dir_ / "gone-ca.pem").string()}}, "validation",
       "A configuração da conexão é inválida. Revise o modo TLS e os arquivos de certificado.", false},
      {"nothing listening", DbEngine::Postgres, Json{{"port", 1}}, "timeout", "O servidor não respondeu a tempo.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a refusal retried until the deadline needs a short one: elsewhere
    // it would turn an answer slowed by a loaded machine into a time-out.
    override_wait("db.pool.acquire_timeout",
                  c.retried_until_the_deadline ? std::optional(500ms) : std::nullopt);
    test::write_file(dir_ / "gone-ca.pem", test::read_file(*test::service_env("QV_TEST_CA_FILE")));
    const std::string id = create_profile(c.engine, c.changes);
    std::filesystem::remove(dir_ / "gone-ca.pem");
    failure = error("db_connect", Json{{"profileId", id}});
    EXPECT_EQ(failure["kind"], c.kind) << failure.dump();
    if (c.message) EXPECT_EQ(failure["message"], c.message);
    EXPECT_EQ(info(id), nullptr);
  }
  // One more connection than the role may hold: the second of the minimum is
  // refused with 53300 until the deadline.
  override_wait("db.pool.acquire_timeout", 500ms);
  const std::string limited = create_profile(
      DbEngine::Postgres, Json{{"username", *test::service_env("QV_TEST_PG_LIMITED_USER")},
                               {"password", *test::service_env("QV_TEST_PG_LIMITED_PASSWORD")}});
  EXPECT_EQ(error("db_connect", Json{{"profileId", limited}})["kind"], "timeout");
  // No password reaches the log, whatever happened.
  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql}) {
    const std::string password = test::server_login(engine).password;
    for (const log::Record& record : logs.records()) EXPECT_EQ(record.text().find(password), std::string::npos);
  }
}

TEST_F(DatabaseCommands, ProfileRefusalsComeBeforeAnyServer) {
  const std::string ssh = ok("create_profile", Json{{"input", Json{{"name", "s"},
                                                                    {"kind", "ssh"},
                                                                    {"host", "127.0.0.1"},
                                                                    {"port", 22},
                                                                    {"username", "u"},
                                                                    {"authMethod", "ssh_agent"}}}})["id"];
  EXPECT_EQ(error("db_connect", Json{{"profileId", ssh}})["message"],
            "Este perfil não é uma conexão de banco de dados.");
  EXPECT_EQ(error("db_connect", Json{{"profileId", "nope"}})["message"], "\"perfil\" não foi encontrado.");
  EXPECT_EQ(error("db_select_database", Json{{"profileId", "nope"}, {"database", "  "}})["message"],
            "Escolha um banco de dados.");
  const std::string sqlite = create_profile(DbEngine::Sqlite);
  EXPECT_EQ(error("db_select_database", Json{{"profileId", sqlite}, {"database", "other"}})["message"],
            "A conexão SQLite usa somente o arquivo configurado no perfil.");
  const std::string missing = create_profile(DbEngine::Sqlite, Json{{"database", (dir_ / "none.db").string()}});
  EXPECT_EQ(error("db_connect", Json{{"profileId", missing}})["kind"], "validation");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.db"));
}

TEST_F(DatabaseCommands, ReadOnlyProfilesAreReadOnlyOnEveryConnection) {
  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql}) {
    QV_REQUIRE_ENGINE(engine);
    const std::string id = create_profile(engine, Json{{"dbReadOnly", true}});
    ASSERT_EQ(connect(id)["readOnly"], true);
    const DbPool pool = require_connected_database(manager(), key(id)).pool;
    std::vector<PooledConnection> leases;
    for (int i = 0; i < 5; ++i) leases.push_back(pool->acquire());  // three of them new
    for (auto& lease : leases) {
      const auto flag = query_first_text(*lease, engine == DbEngine::Postgres ? "SHOW default_transaction_read_only"
                                                                              : "SELECT @@session.tx_read_only");
      EXPECT_TRUE(flag == "on" || flag == "1") << flag.value_or("null");
    }
  }
}

TEST_F(DatabaseCommands, AnOlderPasswordSecretMovesToTheDatabaseSecret) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = create_profile(DbEngine::Postgres);
  CredentialStore& credentials = profiles().credentials();
  const SecretString password = *get_profile_secret(credentials, id, ProfileSecretKind::DatabasePassword);
  delete_profile_secret(credentials, id, ProfileSecretKind::DatabasePassword);
  set_profile_secret(credentials, id, ProfileSecretKind::Password, password);
  ASSERT_TRUE(connect(id).is_object());
  EXPECT_EQ(get_profile_secret(credentials, id, ProfileSecretKind::DatabasePassword), password);
  EXPECT_EQ(get_profile_secret(credentials, id, ProfileSecretKind::Password), std::nullopt);
}

TEST_F(DatabaseCommands, SwitchingDatabaseReplacesThePool) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = create_profile(DbEngine::Postgres);
  ASSERT_TRUE(connect(id).is_object());
  const DbPool first = require_connected_database(manager(), key(id)).pool;
  EXPECT_EQ(ok("db_select_database", Json{{"profileId", id}, {"database", " qvother "}})["database"], "qvother");
  EXPECT_TRUE(first->is_closed());
  const DbPool second = require_connected_database(manager(), key(id)).pool;
  PooledConnection lease = second->acquire();
  EXPECT_EQ(query_first_text(*lease, "SELECT current_database()"), "qvother");
  // The profile keeps its own database for the next connect.
  lease.release();
  EXPECT_EQ(connect(id)["database"], "qvtest");
}

TEST_F(DatabaseCommands, ConnectionsBelongToTheirWindow) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = create_profile(DbEngine::Postgres);
  ASSERT_TRUE(connect(id, "main").is_object());
  ASSERT_TRUE(connect(id, "workspace-1").is_object());
  const DbPool main_pool = require_connected_database(manager(), key(id, "main")).pool;
  const DbPool other_pool = require_connected_database(manager(), key(id, "workspace-1")).pool;
  EXPECT_NE(main_pool, other_pool);
  // Reconnecting one window replaces only its own pool.
  ASSERT_TRUE(connect(id, "workspace-1").is_object());
  EXPECT_FALSE(main_pool->is_closed());
  EXPECT_TRUE(other_pool->is_closed());

  on_main([&] { host_.close_window("workspace-1"); });
  EXPECT_TRUE(eventually([&] { return info(id, "workspace-1").is_null(); }));
  EXPECT_TRUE(info(id, "main").is_object());

  // A change of the profile ends its connections in every window.
  ASSERT_TRUE(connect(id, "main").is_object());
  Json input = Json{{"name", "renamed"}, {"kind", "database"}, {"dbEngine", "postgres"}};
  const test::ServerLogin login = test::server_login(DbEngine::Postgres);
  input["host"] = login.host;
  input["port"] = login.port;
  input["username"] = login.user;
  input["database"] = login.database;
  input["dbTlsMode"] = "disable";
  ok("update_profile", Json{{"id", id}, {"input", input}});
  EXPECT_EQ(info(id, "main"), nullptr);
  ASSERT_TRUE(connect(id, "main").is_object());
  const DbPool last = require_connected_database(manager(), key(id)).pool;
  ok("delete_profile", Json{{"id", id}});
  EXPECT_TRUE(last->is_closed());
  EXPECT_EQ(info(id, "main"), nullptr);
}

TEST_F(DatabaseCommands, TransactionSessionsBlockReconnectAndAreRolledBackOnDisconnect) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = create_profile(DbEngine::Postgres);
  ASSERT_TRUE(connect(id).is_object());
  // A session worker that answers its finish request.
  auto requests = std::make_shared<Channel<DbTransactionRequest>>(8);
  std::optional<bool> committed;
  std::thread worker([&] {
    while (std::optional<DbTransactionRequest> request = requests->recv()) {
      auto& finish = std::get<DbTransactionControl>(request->message);
      committed = finish.commit;
      finish.reply.set(std::nullopt);
    }
  });
  manager().transactions->write([&](auto& sessions) {
    auto handle = std::make_shared<DbTransactionHandle>();
    handle->session = std::make_shared<FifoRwGuarded<DbTransactionSession>>();
    handle->requests = requests;
    sessions[key(id)] = std::move(handle);
    return 0;
  });
  EXPECT_EQ(error("db_connect", Json{{"profileId", id}})["message"],
            "Finalize a transação ativa antes de reconectar ou trocar o banco.");
  EXPECT_TRUE(info(id).is_object());

  EXPECT_EQ(ok("db_disconnect", Json{{"profileId", id}}), nullptr);
  EXPECT_EQ(committed, false);
  EXPECT_TRUE(manager().transactions->read([&](const auto& sessions) { return sessions.empty(); }));
  EXPECT_EQ(info(id), nullptr);
  requests->close();
  worker.join();
}

TEST_F(DatabaseCommands, DisconnectStopsRunningWorkAndNeverFails) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = create_profile(DbEngine::Postgres);
  EXPECT_EQ(ok("db_disconnect", Json{{"profileId", id}}), nullptr);  // never connected
  EXPECT_EQ(manager().metadata_generations.read([&](const auto& g) { return g.at(key(id)); }), 1u);

  ASSERT_TRUE(connect(id).is_object());
  const DbConnection entry = require_connected_database(manager(), key(id));
  const auto lock = get_keyed_async_lock(manager(), key(id));
  CancellationToken token;
  {
    std::lock_guard registry(manager().executions.mutex);
    manager().executions.entries.emplace(std::pair{key(id), std::string("run-1")}, token);
    manager().executions.entries.emplace(std::pair{key(id, "workspace-1"), std::string("run-1")}, CancellationToken());
  }
  std::promise<std::string> outcome;
  PooledConnection held = entry.pool->acquire();
  std::thread running([&, lease = std::move(held)]() mutable {
    try {
      auto rows = lease->query("SELECT pg_sleep(60) /* qv-disconnect */", {}, &token);
      while (rows->next()) {
      }
      outcome.set_value("finished");
    } catch (const DbError& failure) {
      outcome.set_value(failure.server ? failure.server->code : failure.detail);
    }
  });
  auto watcher = test::open_connection(test::server_settings(DbEngine::Postgres));
  ASSERT_TRUE(eventually([&] {
    return query_first_text(*watcher, "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' "
                                      "AND query LIKE '%qv-disconnect */'") == "1";
  }));
  EXPECT_EQ(ok("db_disconnect", Json{{"profileId", id}}), nullptr);
  EXPECT_EQ(outcome.get_future().get(), "57014");
  running.join();
  EXPECT_TRUE(entry.pool->is_closed());
  EXPECT_EQ(entry.pool->size(), 0u);
  {
    std::lock_guard registry(manager().executions.mutex);
    EXPECT_EQ(manager().executions.entries.size(), 1u);  // the other window's
    manager().executions.entries.clear();
  }
  EXPECT_NE(get_keyed_async_lock(manager(), key(id)), lock);
  EXPECT_EQ(ok("db_disconnect", Json{{"profileId", id}}), nullptr);
}

TEST_F(DatabaseCommands, HealthProbe) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string sqlite = create_profile(DbEngine::Sqlite);
  ASSERT_TRUE(connect(sqlite).is_object());
  EXPECT_EQ(error("db_health_probe", Json{{"profileId", sqlite}})["message"],
            "SQLite é local e não possui latência de transporte remoto.");
  EXPECT_EQ(error("db_health_probe", Json{{"profileId", "other"}})["message"],
            "Conecte este perfil de banco de dados antes de usá-lo.");

  const std::string id = create_profile(DbEngine::Postgres);
  ASSERT_TRUE(connect(id).is_object());
  performance().reset();
  const Json sample = ok("db_health_probe", Json{{"profileId", id}});
  std::vector<std::string> keys;
  for (auto it = sample.begin(); it != sample.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rttMs", "sampledAtMs"}));
  const auto spans = performance().snapshot();
  const auto probe = std::find_if(spans.begin(), spans.end(), [](const auto& s) { return s.span == "db.health_probe"; });
  ASSERT_NE(probe, spans.end());
  EXPECT_EQ(probe->count, 1u);
  EXPECT_EQ(probe->max_ms, sample["rttMs"].get<std::uint64_t>());

  // Every connection lent: deferred at once, without waiting for one.
  const DbPool pool = require_connected_database(manager(), key(id)).pool;
  std::vector<PooledConnection> leases;
  for (int i = 0; i < 5; ++i) leases.push_back(pool->acquire());
  EXPECT_EQ(error("db_health_probe", Json{{"profileId", id}})["message"], "Sondagem adiada: pool de banco ocupado.");
  leases.clear();

  // A server that stops answering: the probe's limit, and no span; the
  // abandoned connection is not lent again.
  override_wait("db.health_probe", 200ms);
  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql}) {
    QV_REQUIRE_ENGINE(engine);
    test::TcpRelay relay(test::server_login(engine).port);
    const std::string relayed = create_profile(engine, Json{{"port", relay.port()}});
    ASSERT_TRUE(connect(relayed).is_object());
    const DbPool relayed_pool = require_connected_database(manager(), key(relayed)).pool;
    relay.stall();
    performance().reset();
    const Json late = error("db_health_probe", Json{{"profileId", relayed}});
    EXPECT_EQ(late["kind"], "timeout");
    EXPECT_EQ(late["suggestion"], "Verifique sua conexão de rede ou tente novamente em instantes.");
    EXPECT_TRUE(performance().snapshot().empty());
    EXPECT_EQ(relayed_pool->idle_count(), 1u);
    relay.resume();
    EXPECT_EQ(ok("db_disconnect", Json{{"profileId", relayed}}), nullptr);
  }
  // A pool closed under a probe defers it.
  const DbConnection closed = require_connected_database(manager(), key(id));
  closed.pool->close();
  try {
    probe_database_health(closed, std::chrono::steady_clock::now() + 1s);
    ADD_FAILURE() << "a closed pool was probed";
  } catch (const AppError& failure) {
    EXPECT_EQ(failure.message, "Sondagem adiada: pool de banco ocupado.");
  }
}

// ---- tunnels --------------------------------------------------------------------

class DatabaseTunnels : public DatabaseCommands {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    DatabaseCommands::SetUp();
    const test::SshdLogin login = test::sshd_login();
    ssh_ = ok("create_profile", Json{{"input", Json{{"name", "bastion"},
                                                     {"kind", "ssh"},
                                                     {"host", login.host},
                                                     {"port", login.port},
                                                     {"username", login.user},
                                                     {"authMethod", "password"},
                                                     {"password", login.password}}}})["id"];
    ssh_clients_.push_back(
        test::register_sshd_session(*app_->state->get<SshSessionRegistry>(), login, "s-main", ssh_, "main"));
  }
  Json forwards(const std::string& window = "main") {
    return ok("forward_list", Json{{"profileId", ssh_}}, window);
  }
  std::string ssh_;
};

TEST_F(DatabaseTunnels, ConnectionsTravelThroughTheTunnelOfTheirWindow) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = create_profile(DbEngine::Postgres, Json{{"dbSshProfileId", ssh_}});
  ASSERT_TRUE(connect(id).is_object());
  Json first = forwards();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["remotePort"], test::server_login(DbEngine::Postgres).port);
  {
    PooledConnection lease = require_connected_database(manager(), key(id)).pool->acquire();
    // The server sees the connection coming from the SSH server's side.
    EXPECT_EQ(query_first_text(*lease, "SELECT 1"), "1");
  }
  // A reconnect opens a new tunnel and stops the old one.
  ASSERT_TRUE(connect(id).is_object());
  Json second = forwards();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0]["forwardId"], first[0]["forwardId"]);
  EXPECT_NE(second[0]["localPort"], first[0]["localPort"]);

  // A connect that fails closes the tunnel it opened.
  set_profile_secret(profiles().credentials(), id, ProfileSecretKind::DatabasePassword, SecretString("wrong"));
  EXPECT_EQ(error("db_connect", Json{{"profileId", id}})["databaseCode"], "28P01");
  EXPECT_EQ(forwards().size(), 0u);

  // Not connected in the other window: the message names the SSH profile.
  EXPECT_EQ(error("db_connect", Json{{"profileId", id}}, "workspace-1")["message"],
            "Conecte o perfil SSH \"bastion\" antes de abrir este banco — o túnel passa por ele.");
}

TEST_F(DatabaseTunnels, DisconnectClosesTheTunnel) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string id = create_profile(DbEngine::Mysql, Json{{"dbSshProfileId", ssh_}});
  ASSERT_TRUE(connect(id).is_object());
  EXPECT_EQ(forwards().size(), 1u);
  EXPECT_EQ(ok("db_disconnect", Json{{"profileId", id}}), nullptr);
  EXPECT_EQ(forwards().size(), 0u);
}

TEST_F(DatabaseTunnels, TlsThroughATunnelStillChecksTheProfilesHost) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string ca = *test::service_env("QV_TEST_CA_FILE");
  const auto tls_profile = [&](DbEngine engine, const char* host) {
    return create_profile(engine, Json{{"dbSshProfileId", ssh_},
                                       {"host", host},
                                       {"port", test::server_login(engine, true).port},
                                       {"dbTlsMode", "verify_full"},
                                       {"dbCaCertificatePath", ca}});
  };
  EXPECT_EQ(connect(tls_profile(DbEngine::Postgres, "localhost"))["tlsMode"], "verify_full");
  EXPECT_EQ(error("db_connect", Json{{"profileId", tls_profile(DbEngine::Postgres, "127.0.0.1")}})["message"],
            "A conexão TLS falhou. Verifique o modo TLS, o certificado CA e o hostname do servidor.");
  const std::size_t before = forwards().size();
  const Json refused = error("db_connect", Json{{"profileId", tls_profile(DbEngine::Mysql, "localhost")}});
  EXPECT_NE(refused["message"].get<std::string>().find("verify_full"), std::string::npos);
  EXPECT_EQ(forwards().size(), before);
}

TEST_F(DatabaseTunnels, TunnelRefusals) {
  const std::string sqlite = create_profile(DbEngine::Sqlite, Json{{"dbSshProfileId", ssh_}});
  EXPECT_EQ(error("db_connect", Json{{"profileId", sqlite}})["message"],
            "SQLite é um arquivo local e não usa túnel SSH.");
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string gone = create_profile(DbEngine::Postgres, Json{{"dbSshProfileId", "no-such-profile"}});
  EXPECT_EQ(error("db_connect", Json{{"profileId", gone}})["message"],
            "O perfil SSH configurado como túnel deste banco não existe mais. Edite a conexão.");
  const std::string not_ssh = create_profile(DbEngine::Postgres, Json{{"dbSshProfileId", sqlite}});
  EXPECT_EQ(error("db_connect", Json{{"profileId", not_ssh}})["message"],
            "O perfil configurado como túnel não é uma conexão SSH.");
}

}  // namespace
}  // namespace qv

// The agent's PostgreSQL read on the roads a server may be reached by:
// pgbouncer speaking TLS to its clients, relays that gather the server's
// output into one write or pass each read of it on at once, a server that
// falls silent inside the driver's own stretch of the round trip or right
// after it, and one whose message announces a length past its end; and a
// MariaDB server that holds its answers back. No read hangs, each ends by
// its limit, a disconnect answers at once, and a read that went wrong
// leaves the profile answering the next one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "database/agent_tools.h"
#include "db_app_fixture.h"
#include "errors/app_error.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "support/pg_relay.h"
#include "support/tcp_relay.h"
#include "text/uuid.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t env_port(const char* name) { return static_cast<std::uint16_t>(std::stoi(*service_env(name))); }

// Rows 1..n with a text beside each, as the agent's read answers them (at
// most 200).
std::string rows_read(int n) {
  std::string rows = "[";
  for (int i = 1; i <= std::min(n, 200); ++i) {
    rows += fmt::format("{}[\"{}\",\"{}\"]", i > 1 ? "," : "", i, std::string(static_cast<std::size_t>(i % 40), 'x'));
  }
  return rows + "]";
}
std::string series(int n, const std::string& note = "") {
  return fmt::format("SELECT g::text AS n, repeat('x', g % 40) AS pad FROM generate_series(1, {}) g /* {} */", n,
                     note);
}

class PgWaits : public DbAppFixture {
 protected:
  void SetUp() override {
    DbAppFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    QV_REQUIRE_ENGINE(DbEngine::Postgres);
  }
  void TearDown() override {
    override_wait("db.query.time_limit", std::nullopt);
    override_wait("db.stop_answer", std::nullopt);
    DbAppFixture::TearDown();
  }

  std::string profile(std::uint16_t port, bool tls, bool read_only = false) {
    Json changes{{"port", port}, {"dbTlsMode", tls ? "require" : "disable"}};
    if (read_only) changes["dbReadOnly"] = true;
    return connect(DbEngine::Postgres, changes);
  }

  Json agent_read(const std::string& profile, const std::string& sql) {
    const Json arguments{{"profileId", profile}, {"sql", sql}, {"maxRows", 200}, {"_ownerLabel", "main"}};
    const CancellationToken cancel;
    const AgentToolCall call{"main", arguments, cancel};
    return run_database_query(app_->state->get<DatabaseManager>(), call);
  }

  // The read's rows as text, or "error: <message>".
  std::string outcome(const std::string& profile, const std::string& sql) {
    try {
      return agent_read(profile, sql)["rows"].dump();
    } catch (const AppError& error) {
      return "error: " + error.message;
    }
  }

  // The outcome of the read, run aside, when it came within `limit`;
  // "hung" otherwise (the read is left to end on its own).
  std::string within(const std::string& profile, const std::string& sql, Clock::duration limit) {
    auto pending = std::async(std::launch::async, [this, profile, sql] { return outcome(profile, sql); });
    if (pending.wait_for(limit) != std::future_status::ready) {
      left_running_.push_back(std::move(pending));
      return "hung";
    }
    return pending.get();
  }

  // The user's own statement in the editor answers.
  void expect_user_statement_answers(const std::string& profile) {
    const Json answer =
        ok("db_execute", Json{{"profileId", profile}, {"executionId", text::new_uuid_v4()}, {"sql", "SELECT 7 AS n"}});
    EXPECT_EQ(answer["status"], "succeeded") << answer.dump();
    EXPECT_EQ(answer["result"]["rows"], Json::parse(R"([["7"]])"));
  }

  static std::string mark() { return "qv-mark-" + text::new_uuid_v4().substr(0, 8); }

  // The types of the server's messages of one read's stretch, up to its
  // end, through `relay`. The read before it on the same connection was a
  // read too, as it is for each read of the test's (the pool lends the
  // connection used last): the session then needs no check that it holds
  // no prepared statement of its own, which would add to the stretch.
  std::vector<char> learn_stretch(PgRelay& relay, const std::string& id) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome(id, series(3)), rows_read(3));
    const std::string learn = mark();
    relay.arm(learn, [](std::size_t, char) { return PgRelay::Fault::None; });
    EXPECT_EQ(outcome(id, series(3, learn)), rows_read(3));
    relay.disarm();
    std::vector<char> counted = relay.counted();
    const auto end = std::find(counted.begin(), counted.end(), 'Z');
    EXPECT_NE(end, counted.end()) << std::string(counted.begin(), counted.end());
    counted.erase(end == counted.end() ? end : end + 1, counted.end());
    return counted;
  }

  std::vector<std::future<std::string>> left_running_;
};

TEST_F(PgWaits, NoReadHangsWhateverGroupsTheServersBytes) {
  QV_REQUIRE_SERVICE("QV_TEST_PGBOUNCER_PORT");
  // A read that outlived its limit would show as a time-out, not a hang.
  override_wait("db.query.time_limit", 20s);
  const std::uint16_t server = env_port("QV_TEST_PG_PORT");
  PgRelay gathering({server, true, 30ms});
  PgRelay at_once({server, true, 0ms});
  PgRelay gathering_plain({server, false, 30ms});
  struct Road {
    const char* name;
    std::uint16_t port;
    bool tls;
  };
  const Road roads[] = {{"pgbouncer over TLS", env_port("QV_TEST_PGBOUNCER_PORT"), true},
                        {"a TLS relay gathering 30 ms", gathering.port(), true},
                        {"a TLS relay passing each read at once", at_once.port(), true},
                        {"a plain relay gathering 30 ms", gathering_plain.port(), false}};
  const int sizes[] = {1, 50, 92, 700, 5000};
  int reads = 0, hung = 0, wrong = 0;
  for (const Road& road : roads) {
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", road.name, read_only ? ", read-only" : ""));
      const std::string id = profile(road.port, road.tls, read_only);
      for (int round = 0; round < 5; ++round) {
        for (const int n : sizes) {
          const std::string got = within(id, series(n), 15s);
          ++reads;
          if (got == "hung") ++hung;
          if (got != rows_read(n)) {
            ++wrong;
            ADD_FAILURE() << n << " rows: " << got.substr(0, 200);
          }
        }
        // SHOW and EXPLAIN are planned only when their portal runs.
        const std::string show = within(id, "SHOW standard_conforming_strings", 15s);
        const std::string explain = within(id, "EXPLAIN SELECT 1", 15s);
        reads += 2;
        hung += (show == "hung") + (explain == "hung");
        EXPECT_EQ(show, R"([["on"]])");
        EXPECT_NE(explain.find("Result"), std::string::npos) << explain;
      }
      expect_user_statement_answers(id);
    }
  }
  EXPECT_EQ(reads, 280);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(wrong, 0);
}

TEST_F(PgWaits, OneByteAWriteIsReadAsWhole) {
  const std::uint16_t server = env_port("QV_TEST_PG_PORT");
  for (const bool tls : {false, true}) {
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", tls ? "TLS" : "plain", read_only ? ", read-only" : ""));
      PgRelay relay({server, tls, 0ms, true});
      const std::string id = profile(relay.port(), tls, read_only);
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(within(id, series(3), 15s), rows_read(3));
        EXPECT_EQ(within(id, "SHOW standard_conforming_strings", 15s), R"([["on"]])");
      }
      expect_user_statement_answers(id);
    }
  }
}

TEST_F(PgWaits, ASilentServerGetsTheTimeOutByTheLimitAndADisconnectAnswersAtOnce) {
  override_wait("db.query.time_limit", 2s);
  const std::uint16_t server = env_port("QV_TEST_PG_PORT");
  for (const bool tls : {false, true}) {
    PgRelay relay({server, tls, 0ms});
    const std::string id = profile(relay.port(), tls);
    // Where the server falls silent: inside the stretch, at the answer to
    // the read's run (its gate answered before it), or right after the
    // stretch, at the first answer libpq reads.
    const std::vector<char> stretch = learn_stretch(relay, id);
    ASSERT_GE(stretch.size(), 3u);
    ASSERT_EQ(std::string(stretch.end() - 3, stretch.end()), "nCZ") << std::string(stretch.begin(), stretch.end());
    struct Point {
      const char* name;
      std::size_t silent_from;
    };
    const Point points[] = {{"inside the stretch", stretch.size() - 3}, {"after the stretch", stretch.size()}};
    for (const Point& point : points) {
      SCOPED_TRACE(fmt::format("{}, {}", tls ? "TLS" : "plain", point.name));
      const std::string read_mark = mark();
      relay.arm(read_mark, [from = point.silent_from](std::size_t index, char) {
        return index >= from ? PgRelay::Fault::Silence : PgRelay::Fault::None;
      });
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(within(id, series(3, read_mark), 20s), "error: O servidor não respondeu a tempo.");
      EXPECT_LT(Clock::now() - start, 2s + 5s);
      relay.disarm();
      EXPECT_EQ(outcome(id, series(3)), rows_read(3)) << "the next read";
    }
    // The user's statement, silent from the server's first answer.
    const std::string user_mark = mark();
    relay.arm(user_mark, [](std::size_t, char) { return PgRelay::Fault::Silence; });
    const Clock::time_point start = Clock::now();
    const Json answer = error("db_execute", Json{{"profileId", id}, {"executionId", text::new_uuid_v4()},
                                                 {"sql", "SELECT 1 /* " + user_mark + " */"}});
    EXPECT_LT(Clock::now() - start, 2s + 5s);
    EXPECT_EQ(answer.value("message", ""), "O servidor não respondeu a tempo.") << answer.dump();
    relay.disarm();
    expect_user_statement_answers(id);

    // A disconnect while a read waits on the silent server answers at once,
    // and so does the read.
    override_wait("db.query.time_limit", 60s);
    const std::string hang_mark = mark();
    relay.arm(hang_mark, [from = stretch.size() - 3](std::size_t index, char) {
      return index >= from ? PgRelay::Fault::Silence : PgRelay::Fault::None;
    });
    auto hanging = std::async(std::launch::async, [&] { return outcome(id, series(3, hang_mark)); });
    EXPECT_EQ(hanging.wait_for(1s), std::future_status::timeout) << "the read did not wait on the silent server";
    const Clock::time_point asked = Clock::now();
    EXPECT_EQ(ok("db_disconnect", Json{{"profileId", id}}), nullptr);
    EXPECT_LT(Clock::now() - asked, 2s);
    ASSERT_EQ(hanging.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(hanging.get().rfind("error: ", 0), 0u);
    override_wait("db.query.time_limit", 2s);
  }
}

// A server (or a proxy) that is never silent for long, yet never done: each
// byte comes well within the stop's grace of the one before. The limit
// still ends the read by its time, plus the stop's grace, however the
// bytes keep coming, and the next read answers.
TEST_F(PgWaits, ATricklingServerGetsTheTimeOutByTheLimitAndTheStopsGrace) {
  override_wait("db.query.time_limit", 2s);
  override_wait("db.stop_answer", 1s);
  const std::uint16_t server = env_port("QV_TEST_PG_PORT");
  for (const bool tls : {false, true}) {
    PgRelay::Options options{server, tls, 0ms};
    options.trickle = 150ms;
    PgRelay relay(options);
    const std::string id = profile(relay.port(), tls);
    const std::vector<char> stretch = learn_stretch(relay, id);
    ASSERT_GE(stretch.size(), 3u);
    struct Point {
      const char* name;
      std::size_t trickle_from;
    };
    const Point points[] = {{"inside the stretch", stretch.size() - 3}, {"after the stretch", stretch.size()}};
    for (const Point& point : points) {
      SCOPED_TRACE(fmt::format("{}, {}", tls ? "TLS" : "plain", point.name));
      const std::string read_mark = mark();
      relay.arm(read_mark, [from = point.trickle_from](std::size_t index, char) {
        return index >= from ? PgRelay::Fault::Trickle : PgRelay::Fault::None;
      });
      const Clock::time_point start = Clock::now();
      // Enough rows that their bytes, a pause each, outlast the limit.
      EXPECT_EQ(within(id, series(200, read_mark), 60s), "error: O servidor não respondeu a tempo.");
      EXPECT_LT(Clock::now() - start, 2s + 1s + 3s);
      relay.disarm();
      EXPECT_EQ(outcome(id, series(3)), rows_read(3)) << "the next read";
    }
  }
}

TEST_F(PgWaits, ALengthPastItsMessageEndsThatReadAndNotTheNext) {
  override_wait("db.query.time_limit", 3s);
  const std::uint16_t server = env_port("QV_TEST_PG_PORT");
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    PgRelay relay({server, tls, 0ms});
    const std::string id = profile(relay.port(), tls);
    const std::vector<char> stretch = learn_stretch(relay, id);
    ASSERT_GE(stretch.size(), 8u) << std::string(stretch.begin(), stretch.end());
    const std::size_t steps = stretch.size();
    for (std::size_t step = 0; step < steps; ++step) {
      SCOPED_TRACE(fmt::format("message {} ('{}')", step, stretch[step]));
      const std::string at = mark();
      relay.arm(at, [step](std::size_t index, char) {
        return index == step ? PgRelay::Fault::LengthPastMessage : PgRelay::Fault::None;
      });
      // The read ends at once: with a failure, or rightly, where its gate's
      // failure had it run on a fresh connection.
      const std::string got = within(id, series(3, at), 10s);
      EXPECT_TRUE(got.rfind("error: ", 0) == 0 || got == rows_read(3)) << got;
      relay.disarm();
      EXPECT_EQ(within(id, series(4), 10s), rows_read(4)) << "the next read";
    }
    expect_user_statement_answers(id);
  }
}

TEST_F(PgWaits, AnAnswerTooLargeForTheStretchSaysSo) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    PgRelay relay({env_port("QV_TEST_PG_PORT"), tls, 0ms});
    const std::string id = profile(relay.port(), tls);
    const std::string big = mark();
    relay.arm(big, [](std::size_t index, char) {
      return index == 0 ? PgRelay::Fault::LargeNoticeBefore : PgRelay::Fault::None;
    });
    EXPECT_EQ(outcome(id, series(2, big)).substr(0, 200), "error: A resposta do servidor de banco é grande demais.");
    relay.disarm();
    EXPECT_EQ(outcome(id, series(2)), rows_read(2));
  }
}

// MariaDB reads a statement's answer blocking, in Connector/C: a server
// that holds every byte back still gets the time-out by the limit, and a
// disconnect still answers at once.
TEST_F(PgWaits, ASilentMariaDbServerGetsTheTimeOutAndADisconnectAnswersAtOnce) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  override_wait("db.query.time_limit", 2s);
  TcpRelay relay(server_login(DbEngine::Mysql).port);
  const std::string id = connect(DbEngine::Mysql, Json{{"port", relay.port()}});
  const auto statement = [&] {
    return Json{{"profileId", id}, {"executionId", text::new_uuid_v4()}, {"sql", "SELECT 7 AS n"}};
  };
  expect_user_statement_answers(id);
  relay.stall();
  const Clock::time_point stalled = Clock::now();
  EXPECT_EQ(error("db_execute", statement()).value("message", ""), "O servidor não respondeu a tempo.");
  EXPECT_LT(Clock::now() - stalled, 2s + 5s);
  relay.resume();
  expect_user_statement_answers(id);

  override_wait("db.query.time_limit", 60s);
  relay.stall();
  auto hanging = start("db_execute", statement());
  EXPECT_EQ(hanging.wait_for(1s), std::future_status::timeout) << "the statement did not wait on the silent server";
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(ok("db_disconnect", Json{{"profileId", id}}), nullptr);
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_EQ(hanging.wait_for(2s), std::future_status::ready);
  relay.resume();
}

}  // namespace
}  // namespace qv::test

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "shell/command_table.h"
#include "commands/performance/performance_commands.h"
#include "json/write.h"
#include "logging/log.h"
#include "performance/performance.h"
#include "platform/fake_host.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {
namespace {

class PerformanceTest : public ::testing::Test {
 protected:
  SpanStats only(std::string_view span) {
    for (const SpanStats& row : recorder_.snapshot()) {
      if (row.span == span) return row;
    }
    ADD_FAILURE() << "no span " << span;
    return {};
  }

  PerformanceRecorder recorder_;
};

struct PercentileCase {
  std::vector<std::uint64_t> samples;
  std::uint64_t p50, p95, max;
};

TEST_F(PerformanceTest, NearestRankPercentiles) {
  std::vector<std::uint64_t> one_to_twenty, one_to_twenty_one;
  for (std::uint64_t i = 1; i <= 21; ++i) {
    if (i <= 20) one_to_twenty.push_back(i);
    one_to_twenty_one.push_back(i);
  }
  const PercentileCase cases[] = {
      {{7}, 7, 7, 7},
      {{10, 20}, 10, 20, 20},
      {{4, 1, 3, 2}, 2, 4, 4},
      {one_to_twenty, 10, 19, 20},
      {one_to_twenty_one, 11, 20, 21},
      {{0}, 0, 0, 0},
  };
  for (const PercentileCase& c : cases) {
    recorder_.reset();
    for (const std::uint64_t sample : c.samples) recorder_.record("ssh.exec", sample, 0, 0, 0);
    const SpanStats row = only("ssh.exec");
    EXPECT_EQ(row.count, c.samples.size());
    EXPECT_EQ(row.p50_ms, c.p50);
    EXPECT_EQ(row.p95_ms, c.p95);
    EXPECT_EQ(row.max_ms, c.max);
  }
}

TEST_F(PerformanceTest, KeepsOnlyTheLast256Samples) {
  recorder_.record("db.fetch.page", 100000, 0, 0, 0);  // dropped later
  for (std::uint64_t i = 1; i < 300; ++i) recorder_.record("db.fetch.page", i % 256, 1, 2, 3);
  const SpanStats row = only("db.fetch.page");
  EXPECT_EQ(row.count, 300u);
  EXPECT_EQ(row.max_ms, 255u);  // the old maximum was pushed out
  // The last 256 samples are 44..299 mod 256: 0..43 once, 44..255 once: sorted indices 127 and 243.
  EXPECT_EQ(row.p50_ms, 127u);
  EXPECT_EQ(row.p95_ms, 243u);
  EXPECT_EQ(row.bytes, 299u);
  EXPECT_EQ(row.calls, 598u);
  EXPECT_EQ(row.estimated_round_trips, 897u);
}

TEST_F(PerformanceTest, SumsSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  recorder_.record("s3.health_probe", 1, max - 1, max, 1);
  recorder_.record("s3.health_probe", 1, 5, 5, max);
  const SpanStats row = only("s3.health_probe");
  EXPECT_EQ(row.bytes, max);
  EXPECT_EQ(row.calls, max);
  EXPECT_EQ(row.estimated_round_trips, max);
}

TEST_F(PerformanceTest, RowsSortedByNameInByteOrder) {
  for (const char* name : {"ssh.exec", "save.verify_conflict", "db.fetch.page", "save.close", "save.verify"}) {
    recorder_.record(name, 1, 0, 0, 0);
  }
  std::vector<std::string> names;
  for (const SpanStats& row : recorder_.snapshot()) names.push_back(row.span);
  EXPECT_EQ(names, (std::vector<std::string>{"db.fetch.page", "save.close", "save.verify", "save.verify_conflict",
                                             "ssh.exec"}));
}

TEST_F(PerformanceTest, CommandsSnapshotAndReset) {
  CommandTable table;
  register_performance_commands(table);
  FakeHost host;
  App app(host, std::move(table));
  app.state = std::make_shared<AppState>();
  app.state->set<PerformanceRecorder>(std::make_shared<PerformanceRecorder>());
  PerformanceRecorder& recorder = *app.state->get<PerformanceRecorder>();
  const Json none = Json::object();
  auto call = [&](std::string_view name) {
    CommandContext context(app, "main", name);
    json::CommandArgs args(name, none);
    return app.commands().find(name)->body(context, args);
  };
  EXPECT_EQ(json::write_compact(call("ssh_performance_snapshot")), "[]");
  recorder.record("ssh.connect.total", 12, 3, 4, 5);
  EXPECT_EQ(json::write_compact(call("ssh_performance_snapshot")),
            R"([{"span":"ssh.connect.total","count":1,"p50Ms":12,"p95Ms":12,"maxMs":12,"bytes":3,"calls":4,"estimatedRoundTrips":5}])");
  EXPECT_TRUE(call("ssh_performance_reset").is_null());
  EXPECT_EQ(json::write_compact(call("ssh_performance_snapshot")), "[]");
}

TEST_F(PerformanceTest, DebugEventCarriesOnlyTheNameAndNumbers) {
  log::Capture capture;
  recorder_.record("git.commit.preflight", 9, 1, 2, 3);
  const auto records = capture.with_message("span de performance sanitizado");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "quorvalent::performance");
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].text(),
            "span de performance sanitizado span=git.commit.preflight elapsed_ms=9 bytes=1 calls=2 "
            "estimated_round_trips=3");
}

TEST_F(PerformanceTest, ConcurrentRecordsAreAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 5000; ++i) recorder_.record("ssh.sftp.read", 1, 1, 0, 0);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(only("ssh.sftp.read").count, 40000u);
}

TEST_F(PerformanceTest, PoisonedLockIsTolerated) {
  recorder_.record("ssh.exec", 1, 0, 0, 0);
  recorder_.poison_for_test();
  log::Capture capture;
  recorder_.record("ssh.exec", 1, 0, 0, 0);
  EXPECT_EQ(capture.with_message("span de performance sanitizado").size(), 1u);
  EXPECT_TRUE(recorder_.snapshot().empty());
  recorder_.reset();
  EXPECT_TRUE(recorder_.snapshot().empty());
}

// Two applications in one process keep their timings apart, and a reset
// through one leaves the other's.
TEST_F(PerformanceTest, EachApplicationHasItsOwnTable) {
  PerformanceRecorder other;
  recorder_.record("ssh.exec", 5, 0, 1, 0);
  other.record("db.fetch.page", 9, 0, 1, 0);
  other.record("db.fetch.page", 9, 0, 1, 0);
  EXPECT_EQ(only("ssh.exec").count, 1u);
  ASSERT_EQ(other.snapshot().size(), 1u);
  EXPECT_EQ(other.snapshot()[0].span, "db.fetch.page");
  EXPECT_EQ(other.snapshot()[0].count, 2u);
  other.reset();
  EXPECT_TRUE(other.snapshot().empty());
  EXPECT_EQ(recorder_.snapshot().size(), 1u);
}

}  // namespace
}  // namespace qv

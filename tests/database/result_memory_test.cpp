// Memory that one read of huge values takes through db_execute on the three
// engines: the process's peak may exceed what the client library itself
// holds of the values by no more than the kept-value budget, and once the
// answer is out, nothing of them stays behind.
#include <malloc.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "database/cell_values.h"
#include "database/cells/cell_text.h"
#include "database/driver.h"
#include "db_app_fixture.h"
#include "db_test_env.h"
#include "support/proc_files.h"

namespace qv {
namespace {

// Each value is larger than the whole kept-value budget, as the values of
// hundreds of megabytes that a user can select are.
constexpr std::uint64_t kValueBytes = 140ull << 20;
constexpr std::uint64_t kMiB = 1024;  // in KiB
// A value the store keeps, one at a time.
constexpr std::uint64_t kKeptValueBytes = 100ull << 20;

struct HugeRead {
  const char* name;
  DbEngine engine;
  std::string sql;
  std::size_t rows;
  std::size_t columns;
  bool binary;
  // What the client library itself holds at once, in values: SQLite a row
  // of its registers; libpq a row in its input buffer and again in the
  // row's result; MariaDB the row's packet.
  std::uint64_t library_values;
  // Bytes of each value (kValueBytes unless given).
  std::uint64_t value_bytes = kValueBytes;
  // The values fit the budget: each gets a handle, and the last stays kept.
  bool kept = false;
};

void PrintTo(const HugeRead& read, std::ostream* out) { *out << read.name; }

// Values of one row that the store keeps, each alone (two do not fit).
constexpr std::uint64_t kRowValueBytes = 70ull << 20;

// `count` copies of `item`, joined by commas.
std::string repeated(const std::string& item, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? ", " : "") + item;
  return out;
}

std::vector<HugeRead> huge_reads() {
  const std::string value = std::to_string(kValueBytes);
  const std::string kept = std::to_string(kRowValueBytes);
  return {
      {"SqliteZeroBlobs", DbEngine::Sqlite,
       "SELECT zeroblob(" + value + ") FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3)", 3, 1, true, 1},
      {"SqliteRowOfRandomBlobs", DbEngine::Sqlite,
       "SELECT randomblob(" + value + "), randomblob(" + value + "), randomblob(" + value + ")", 1, 3, true, 3},
      // Values the store keeps push the one before out before they are
      // copied out of the driver's row, not after. (SQLite makes a zero
      // blob only when it is read, and frees it for the next row.)
      {"SqliteKeptBlobs", DbEngine::Sqlite,
       "SELECT zeroblob(" + std::to_string(kKeptValueBytes) +
           ") FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3)",
       3, 1, true, 1, kKeptValueBytes, true},
      {"PostgresTexts", DbEngine::Postgres, "SELECT repeat('x', " + value + ") FROM generate_series(1, 3)", 3, 1,
       false, 2},
      // The server sends a bytea as hex text, two digits a byte. One row:
      // libpq reads whatever has arrived into an input buffer that doubles,
      // so with a next row already on its way the buffer's share would
      // depend on how far the server got meanwhile.
      {"PostgresByteas", DbEngine::Postgres,
       "SELECT decode(repeat('78', " + value + "), 'hex') FROM generate_series(1, 1)", 1, 1, true, 4},
      {"MariadbTexts", DbEngine::Mysql, "SELECT REPEAT('x', " + value + ") FROM seq_1_to_3", 3, 1, false, 1},
      // One row of several values the store keeps, one after another: each
      // is copied out of the row's packet as its cell is made and pushes
      // the one before out first, so the row is not held a second time.
      {"MariadbRowOfKeptTexts", DbEngine::Mysql, "SELECT " + repeated("REPEAT('x', " + kept + ")", 4), 1, 4, false,
       4, kRowValueBytes, true},
      {"PostgresRowOfKeptTexts", DbEngine::Postgres, "SELECT " + repeated("repeat('x', " + kept + ")", 3), 1, 3,
       false, 6, kRowValueBytes, true},
      // Each bytea arrives as hex, twice its bytes, in libpq's input buffer
      // and again in the row's result; it is decoded as its cell is made.
      {"PostgresRowOfKeptByteas", DbEngine::Postgres,
       "SELECT " + repeated("decode(repeat('78', " + kept + "), 'hex')", 2), 1, 2, true, 8, kRowValueBytes, true},
      {"MariadbBinaryStrings", DbEngine::Mysql, "SELECT CAST(REPEAT('x', " + value + ") AS BINARY) FROM seq_1_to_2",
       2, 1, true, 1},
  };
}

// Each case on an application of its own: nothing kept by another read
// counts in its levels.
class ResultMemory : public test::DbAppFixture, public ::testing::WithParamInterface<HugeRead> {
 protected:
  void TearDown() override {
    test::DbAppFixture::TearDown();
    if (packet_raised_) {
      const auto connection = test::open_connection(test::server_settings(DbEngine::Mysql));
      execute_statement(*connection, "SET GLOBAL max_allowed_packet = " + packet_before_);
    }
  }

  // MariaDB refuses values past its packet limit (16 MiB unless raised):
  // the limit goes up for the connections opened after this.
  void allow_huge_mariadb_values() {
    const auto connection = test::open_connection(test::server_settings(DbEngine::Mysql));
    packet_before_ = query_first_text(*connection, "SELECT @@GLOBAL.max_allowed_packet").value_or("16777216");
    execute_statement(*connection, "SET GLOBAL max_allowed_packet = 1073741824");
    packet_raised_ = true;
  }

  std::string packet_before_;
  bool packet_raised_ = false;
};

TEST_P(ResultMemory, HugeValuesAreHeldOnlyAsFarAsTheCellsNeedThem) {
  const HugeRead& c = GetParam();
  QV_REQUIRE_ENGINE(c.engine);
  if (c.engine == DbEngine::Mysql) allow_huge_mariadb_values();
  const std::string id = connect(c.engine);
  ok("db_execute", Json{{"profileId", id}, {"executionId", "warm"}, {"sql", "SELECT 1"}});
  ::malloc_trim(0);
  const std::uint64_t before = test::own_status_kib("VmRSS");
  Json outcome;
  const std::uint64_t peak = test::peak_rss_growth_kib(
      [&] { outcome = ok("db_execute", Json{{"profileId", id}, {"executionId", "huge"}, {"sql", c.sql}}); });
  ASSERT_EQ(outcome["status"], "succeeded") << outcome.dump().substr(0, 300);
  const Json& result = outcome["result"];
  ASSERT_EQ(result["rows"].size(), c.rows);
  for (std::size_t row = 0; row < c.rows; ++row) {
    for (std::size_t column = 0; column < c.columns; ++column) {
      const std::string shown = result["rows"][row][column].get<std::string>();
      // The grid still shows the head of each value, cut as usual; a value
      // past the budget is not kept behind a handle.
      if (c.binary) {
        EXPECT_EQ(shown.substr(0, 2), "0x");
        EXPECT_TRUE(shown.ends_with("…"));
        if (c.engine != DbEngine::Sqlite) {
          std::string preview = "0x";
          for (std::size_t i = 0; i < kBinaryPreviewBytes; ++i) preview += "78";
          EXPECT_EQ(shown, preview + "…");
        }
      } else {
        EXPECT_EQ(shown, std::string(kCellTextLimit, 'x') + std::string(kCellTruncationMark));
      }
      EXPECT_EQ(result["cellHandles"][row][column].is_string(), c.kept);
    }
  }
  outcome = Json();
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory waits in the sanitizer's quarantine: the levels say nothing.
  (void)before;
  (void)peak;
  return;
#endif
  const std::uint64_t bound = c.library_values * (c.value_bytes >> 10) + (kCellValueMaxBytes >> 10);
  EXPECT_LE(peak, bound) << "peak grew " << peak / kMiB << " MiB; bound " << bound / kMiB << " MiB";
  ::malloc_trim(0);
  const std::uint64_t idle = test::own_status_kib("VmRSS");
  const std::uint64_t kept = c.kept ? c.value_bytes >> 10 : 0;
  EXPECT_LE(idle, before + kept + 20 * kMiB)
      << "idle " << idle / kMiB << " MiB after, " << before / kMiB << " MiB before";
}

// A large JSON aggregate (many small objects) is written in its compact
// form as it is read, not through a tree of its objects, which takes
// several times the text's size: the peak stays within what libpq holds
// (the text in its input buffer and in the row's result) and the budget
// the compact form is kept in.
TEST_F(ResultMemory, LargeJsonAggregateIsWrittenWithoutATree) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const std::string id = connect(DbEngine::Postgres);
  const std::string rows = "(SELECT g, md5(g::text) AS h FROM generate_series(1, 1000000) g) t";
  const Json sized = ok("db_execute", Json{{"profileId", id},
                                          {"executionId", "size"},
                                          {"sql", "SELECT octet_length(json_agg(t)::text) FROM " + rows}});
  const std::uint64_t raw = std::stoull(sized["result"]["rows"][0][0].get<std::string>());
  ::malloc_trim(0);
  Json outcome;
  const std::uint64_t peak = test::peak_rss_growth_kib([&] {
    outcome = ok("db_execute", Json{{"profileId", id}, {"executionId", "agg"}, {"sql", "SELECT json_agg(t) FROM " + rows}});
  });
  ASSERT_EQ(outcome["status"], "succeeded") << outcome.dump().substr(0, 300);
  const std::string shown = outcome["result"]["rows"][0][0].get<std::string>();
  EXPECT_TRUE(shown.starts_with(R"([{"g":1,"h":"c4ca4238a0b923820dcc509a6f75849b"},{"g":2,"h":)")) << shown.substr(0, 80);
  EXPECT_TRUE(shown.ends_with(kCellTruncationMark));
  ASSERT_TRUE(outcome["result"]["cellHandles"][0][0].is_string());
  const Json chunk = ok("db_read_cell_value", Json{{"profileId", id},
                                                   {"handle", outcome["result"]["cellHandles"][0][0]},
                                                   {"offset", 0},
                                                   {"limit", 64}});
  EXPECT_EQ(chunk["data"], shown.substr(0, 64));
  EXPECT_LT(chunk["totalSize"].get<std::uint64_t>(), raw);
#if defined(__SANITIZE_ADDRESS__)
  (void)peak;
  return;
#endif
  const std::uint64_t bound = 2 * (raw >> 10) + (kCellValueMaxBytes >> 10);
  EXPECT_LE(peak, bound) << "peak grew " << peak / kMiB << " MiB; bound " << bound / kMiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Reads, ResultMemory, ::testing::ValuesIn(huge_reads()),
                         [](const ::testing::TestParamInfo<HugeRead>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv

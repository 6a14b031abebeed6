// A result's answer is written straight from its rows as text; it must read
// exactly as the same result written as a tree of one node per cell, on
// every engine and for every kind of value a cell can come from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/cells/row_decoding.h"
#include "database/manager.h"
#include "database/query.h"
#include "database/query_forms.h"
#include "db_test_env.h"
#include "json/json.h"
#include "json/write.h"
#include "performance/performance.h"
#include "support/temp_dir.h"

namespace qv {
namespace result_answer_test {

const DbConnectionKey kKey{"main", "answer"};

Json cells_tree(const std::vector<DbCellRow>& rows) {
  Json out = Json::array();
  for (const DbCellRow& row : rows) {
    Json cells = Json::array();
    for (const auto& cell : row) cells.push_back(cell ? Json(*cell) : Json(nullptr));
    out.push_back(std::move(cells));
  }
  return out;
}

// The result as a tree of one node per cell, keys in the answer's order.
Json result_tree(const DbQueryResult& result) {
  Json out = Json::object();
  out["columns"] = result.columns;
  out["columnTypes"] = result.column_types;
  out["rows"] = cells_tree(result.rows);
  out["cellHandles"] = cells_tree(result.cell_handles);
  out["truncated"] = result.truncated;
  out["affectedRows"] = result.affected_rows ? Json(*result.affected_rows) : Json(nullptr);
  out["elapsedMs"] = result.elapsed_ms;
  out["editableSource"] = nullptr;
  return out;
}

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

// Every way an answer leaves: written whole, as lent pieces, and in parts
// cut at small sizes; each must be the tree's text byte for byte, inside the
// execution's outcome too.
void expect_answer_is_tree_text(const DbQueryResult& result) {
  const std::string expected = json::write_compact(result_tree(result));
  EXPECT_EQ(json::write_compact(to_json(result)), expected);
  const Json given_up = to_json(DbQueryResult(result));
  EXPECT_EQ(json::write_compact(given_up), expected);
  EXPECT_EQ(joined(json::CompactPieces(given_up).pieces()), expected);
  EXPECT_EQ(json::write_pretty(given_up), json::write_pretty(result_tree(result)));
  const Json outcome = execution_outcome_json("e1", DbExecutionStatus::Succeeded, DbQueryResult(result));
  std::string parts;
  json::CompactPieces::in_batches(outcome, 4096, [&](json::CompactPieces&& part, bool) { parts += joined(part.pieces()); });
  EXPECT_EQ(parts, "{\"executionId\":\"e1\",\"status\":\"succeeded\",\"result\":" + expected + "}");
  EXPECT_EQ(json::write_compact(json::expand_prewritten(given_up)), expected);
}

TEST(ResultAnswer, WrittenCellsReadAsTheTreeOfEveryValueKind) {
  test::TempDir dir;
  // Three rows each; the middle one also carries a text long enough to be
  // cut and lent rather than copied, so rows of both forms meet.
  const std::string long_pg = "CASE WHEN n = 2 THEN repeat('x', 20000) ELSE 'short' END";
  const struct {
    DbEngine engine;
    std::string sql;
  } cases[] = {
      {DbEngine::Postgres,
       "SELECT NULL::text, n::int4, 9223372036854775807::int8, '-32768'::int2, (n * 1.5)::float8, 'NaN'::float8, "
       "'Infinity'::float8, '-Infinity'::float8, '-0'::float8, 0.1::float4, 1e20::float8, 1.50::numeric, "
       "E'q\" b\\\\ n\\n t\\t c\\x01 \\x1f é ☃ 😀', '\\x00ff'::bytea, ''::bytea, '{\"b\":[1,2.5],\"a\":\"\\u00e9\"}'::jsonb, "
       "'[1, {\"k\": null}]'::json, DATE '2024-05-01', TIMESTAMPTZ '2024-05-01 13:45:00+03', TIME '12:00:00.5', "
       "n % 2 = 0, 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid, INTERVAL '1 day', " +
           long_pg + " FROM generate_series(1, 3) AS s(n)"},
      {DbEngine::Mysql,
       "SELECT NULL, n, 18446744073709551615, -9223372036854775807 - 1, CAST(n * 1.5 AS DOUBLE), -0e0, "
       "CAST(0.1 AS FLOAT), 1.50, CONCAT('q\" b\\\\ n', CHAR(10), ' t', CHAR(9), ' c', CHAR(1), ' é ☃ 😀'), "
       "x'00ff', CAST(x'ff' AS BINARY), CAST('[1,2]' AS BINARY), JSON_OBJECT('b', 1, 'a', 'é'), DATE '2024-05-01', "
       "TIMESTAMP '2024-05-01 13:45:00.25', TIME '12:00:00.5', n % 2 = 0, "
       "CASE WHEN n = 2 THEN REPEAT('x', 20000) ELSE 'short' END FROM (SELECT seq AS n FROM seq_1_to_3) AS s"},
      {DbEngine::Sqlite,
       "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 3) SELECT NULL, n, "
       "9223372036854775807, n * 1.5, -0.0, 1e999, -1e999, 1e20, 'q\" b\\ n' || char(10) || ' t' || char(9) || ' c' || "
       "char(1) || ' é ☃ 😀', CAST(x'ff41' AS TEXT), x'0102', x'', json('{\"b\":1,\"a\":2}'), date('2024-05-01'), "
       "n % 2 = 0, CASE WHEN n = 2 THEN printf('%.*c', 20000, 'x') ELSE 'short' END FROM s"},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    SCOPED_TRACE(c.sql);
    test::write_file(dir / "answer.db", "");
    const std::shared_ptr<DbDriverConnection> connection = test::open_connection(
        c.engine == DbEngine::Sqlite ? test::sqlite_settings((dir / "answer.db").string()) : test::server_settings(c.engine));
    const auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
    const CancellationToken stop;
    DbQueryResult result = decode_fetched_rows(*manager, kKey, read_rows(*manager, kKey, *connection, c.sql, 10, stop));
    ASSERT_EQ(result.rows.size(), 3u);
    // The long text was cut and kept behind a handle; the short rows have none.
    const std::size_t last = result.columns.size() - 1;
    ASSERT_TRUE(result.cell_handles[1][last]);
    EXPECT_FALSE(result.cell_handles[0][last]);
    result.elapsed_ms = 7;
    expect_answer_is_tree_text(result);
    // The same rows without the long one: every row is text.
    result.rows.erase(result.rows.begin() + 1);
    result.cell_handles.erase(result.cell_handles.begin() + 1);
    result.truncated = true;
    expect_answer_is_tree_text(result);
  }
}

// A row of small values is written as it arrives, straight from the
// driver's values; a row with a value long enough to be lent is made cell by
// cell. Both rows here hold the same values but for the last column, so
// every kind of value is written both ways and must come out the same, its
// handle too. A PostgreSQL JSON text whose form grows past the lending size
// turns its row back into cells halfway, after a handle was written.
TEST(ResultAnswer, ARowWrittenAsItArrivesHoldsWhatItsCellsWouldHold) {
  test::TempDir dir;
  const std::string grows = "'[" + [] {
    std::string items;
    for (int i = 0; i < 1700; ++i) items += i ? ",1e2" : "1e2";
    return items;
  }() + "]'::json";
  const struct {
    DbEngine engine;
    std::string values;
    std::string series;
    std::string long_text;
    bool written;
  } cases[] = {
      {DbEngine::Sqlite,
       "NULL, -9223372036854775807 - 1, 9223372036854775807, 0, -0.0, 1e-7, 0.1, 1e20, 1e999, -1e999, 2.5e-308, "
       "'q\" b\\ n' || char(10) || char(1) || ' é ☃ 😀', '', CAST(x'ff41' AS TEXT), x'0102', x'', "
       "printf('%.*c', 8191, 'x'), CAST(x'c328' AS TEXT)",
       "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2) SELECT ", "printf('%.*c', 9000, 'y')",
       true},
      {DbEngine::Mysql,
       "NULL, -9223372036854775807 - 1, 18446744073709551615, CAST(-5 AS SIGNED), CAST(0.1 AS FLOAT), "
       "CAST(-0e0 AS DOUBLE), 1e300, CAST(1 AS UNSIGNED), b'1', 1.50, CONCAT('q\" b\\\\ n', CHAR(10), CHAR(1), ' é ☃ 😀'), "
       "'', x'00ff', CAST('[1,2]' AS BINARY), DATE '2024-05-01', REPEAT('x', 8191), CAST(x'ff' AS CHAR)",
       "(SELECT seq AS n FROM seq_1_to_2) AS s", "REPEAT('y', 9000)", true},
      {DbEngine::Postgres,
       "NULL::text, (-9223372036854775807 - 1)::int8, 2147483647::int4, '-32768'::int2, '-0'::float8, 'NaN'::float8, "
       "'-Infinity'::float8, 0.1::float4, 1e-7::float8, 1e20::float8, true, false, "
       "E'q\" b\\\\ n\\n\\x01 é ☃ 😀', ''::varchar, 'c'::char(3), 'n'::name, '\\x00ff'::bytea, repeat('x', 8191), "
       "'{\"b\":1}'::jsonb, DATE '2024-05-01', 1.50::numeric",
       "generate_series(1, 2) AS s(n)", "repeat('y', 9000)", true},
      {DbEngine::Postgres, "1, '\\x00ff'::bytea, " + grows + ", 'after'", "generate_series(1, 2) AS s(n)",
       "repeat('y', 9000)", false},
  };
  for (const auto& c : cases) {
    QV_REQUIRE_ENGINE(c.engine);
    const std::string last = "CASE WHEN n = 2 THEN " + c.long_text + " ELSE 'short' END";
    const std::string sql = c.engine == DbEngine::Sqlite ? c.series + c.values + ", " + last + " FROM s"
                                                         : "SELECT " + c.values + ", " + last + " FROM " + c.series;
    SCOPED_TRACE(sql.substr(0, 300));
    test::write_file(dir / "written.db", "");
    const std::shared_ptr<DbDriverConnection> connection = test::open_connection(
        c.engine == DbEngine::Sqlite ? test::sqlite_settings((dir / "written.db").string()) : test::server_settings(c.engine));
    const auto manager = create_database_manager(std::make_shared<PerformanceRecorder>());
    const CancellationToken stop;
    DbQueryResult result = decode_fetched_rows(*manager, kKey, read_rows(*manager, kKey, *connection, sql, 10, stop));
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_EQ(!result.rows.row(0).text.empty(), c.written);
    EXPECT_TRUE(result.rows.row(1).text.empty());
    const DbCellRow written = result.rows[0];
    const DbCellRow made = result.rows[1];
    const DbCellRow written_handles = result.cell_handles[0];
    const DbCellRow made_handles = result.cell_handles[1];
    ASSERT_EQ(written.size(), made.size());
    ASSERT_EQ(written_handles.size(), written.size());
    ASSERT_EQ(made_handles.size(), made.size());
    std::size_t handles = 0;
    for (std::size_t i = 0; i + 1 < written.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(written[i], made[i]);
      EXPECT_EQ(written_handles[i].has_value(), made_handles[i].has_value());
      if (written_handles[i]) {
        ++handles;
        // The handle written into the row's text is one the store keeps.
        EXPECT_EQ(manager->cell_values.read_chunk(kKey, *written_handles[i], 0, 1 << 20).sha256,
                  manager->cell_values.read_chunk(kKey, *made_handles[i], 0, 1 << 20).sha256);
      }
    }
    EXPECT_GT(handles, 0u);
    EXPECT_EQ(written.back(), "short");
    EXPECT_FALSE(written_handles.back());
    result.elapsed_ms = 1;
    expect_answer_is_tree_text(result);
  }
}

TEST(ResultAnswer, WrittenCellsReadAsTheTreeWithoutRowsAndForTextsNoDriverMakes) {
  const struct {
    std::string what;
    DbQueryResult result;
  } cases[] = {
      {"no row", DbQueryResult{{"n"}, {"INT4"}, {}, {}, false, std::nullopt, 0}},
      {"a write", DbQueryResult{{}, {}, {}, {}, false, 18446744073709551615u, 3}},
      {"empty rows and texts", DbQueryResult{{"a", "b"}, {"TEXT", "TEXT"}, {{}, {"", std::nullopt}}, {{}, {std::nullopt, std::nullopt}}, false, std::nullopt, 1}},
      // Texts that are not UTF-8 are written with the replacement character,
      // whichever writer writes them.
      {"invalid UTF-8", DbQueryResult{{"t"}, {"TEXT"}, {{std::string("a\xff\xc3(b\x7f\"\\")}, {std::string("\xe2\x82")}}, {{std::nullopt}, {std::nullopt}}, false, std::nullopt, 0}},
      {"a long cell with escapes", DbQueryResult{{"t", "u"}, {"TEXT", "TEXT"}, {{std::string(9000, 'a') + "\n\"" + std::string(9000, 'b'), "x"}, {"y", std::nullopt}}, {{"h", std::nullopt}, {std::nullopt, std::nullopt}}, false, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_answer_is_tree_text(c.result);
  }
}

}  // namespace result_answer_test
}  // namespace qv

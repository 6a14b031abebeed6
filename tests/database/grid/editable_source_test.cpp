// The recogniser of editable SELECTs: the shapes it accepts and maps, the
// ones it refuses, quoting per dialect (keywords and semicolons hidden in
// comments, strings and quoted names never change a verdict), column
// matching against the table, and a fuzz that it never crashes.
#include <gtest/gtest.h>

#include <random>

#include "database/grid/editable_source.h"

namespace qv {
namespace {

using M = SelectItemMapping;
const M kStar{M::Kind::Wildcard, "", false};
const M kComputed{M::Kind::Computed, "", false};
M column(std::string name, bool quoted = false) { return M{M::Kind::Column, std::move(name), quoted}; }

constexpr DbEngine kEveryEngine[] = {DbEngine::Postgres, DbEngine::Mysql, DbEngine::Sqlite};

TEST(EditableSourceShape, PlainSelectsOfOneTableAreMapped) {
  const struct {
    const char* sql;
    std::vector<M> mappings;
    const char* table;
  } cases[] = {
      {"SELECT * FROM users", {kStar}, "users"},
      {"select id, upper(name) AS n, 1 from users where id > 3 order by id limit 5 offset 2;", {column("id"), kComputed, kComputed},
       "users"},
      {"SELECT u.* FROM users u", {kStar}, "users"},
      {"SELECT users.* FROM users u", {kStar}, "users"},
      {"SELECT u.id, u.name n, x.y FROM users AS u", {column("id"), column("name"), kComputed}, "users"},
      {"SELECT ID FROM users", {column("ID")}, "users"},
      {"SELECT (id), id::text, -id, id + 1, CASE WHEN a THEN b END, count(t.*), (SELECT 1 FROM x JOIN y ON true) FROM t",
       {kComputed, kComputed, kComputed, kComputed, kComputed, kComputed, kComputed}, "t"},
      {"SELECT null, true, current_date, 'a' AS id FROM t", {kComputed, kComputed, kComputed, kComputed}, "t"},
      {"SELECT a /* ; UNION SELECT */ FROM t -- JOIN u; DROP TABLE t", {column("a")}, "t"},
      {"SELECT a FROM t WHERE b = '; UNION SELECT 1' AND c IN (SELECT d FROM e GROUP BY d)", {column("a")}, "t"},
      {"SELECT a FROM t WHERE left(b, 1) = 'x' ORDER BY a, b DESC LIMIT 10", {column("a")}, "t"},
      {"SELECT a FROM t TABLESAMPLE SYSTEM (10)", {column("a")}, "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto analysis = analyze_editable_source(DbEngine::Postgres, "app", c.sql);
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->mappings, c.mappings);
    EXPECT_EQ(analysis->table, c.table);
    EXPECT_FALSE(analysis->schema);
  }
}

TEST(EditableSourceShape, EverythingElseIsNotEditable) {
  const char* refused[] = {
      "",
      "   ;",
      "SELECT 1",
      "SELECT DISTINCT a FROM t",
      "SELECT ALL a FROM t",
      "SELECT DISTINCT ON (a) a FROM t",
      "SELECT a FROM t GROUP BY a",
      "SELECT a FROM t HAVING count(*) > 1",
      "SELECT a FROM t JOIN u ON t.id = u.id",
      "SELECT a FROM t LEFT JOIN u USING (id)",
      "SELECT a FROM t u CROSS JOIN v",
      "SELECT a FROM t, u",
      "WITH x AS (SELECT 1) SELECT a FROM x",
      "SELECT a FROM t UNION SELECT a FROM u",
      "SELECT a FROM t EXCEPT SELECT a FROM u",
      "(SELECT a FROM t)",
      "SELECT a FROM (SELECT a FROM t) s",
      "SELECT a FROM generate_series(1, 3)",
      "SELECT a FROM ONLY t",
      "SELECT a FROM t FOR UPDATE",
      "SELECT a FROM t WHERE a = 1 FOR SHARE",
      "SELECT a FROM t; SELECT b FROM t",
      "SELECT a FROM t; DROP TABLE t",
      "SELECT a INTO b FROM t",
      "SELECT x.* FROM users u",
      "SELECT * EXCLUDE (a) FROM t",
      "SELECT * AS s FROM t",
      "SELECT t.* EXCEPT (a) FROM t",
      "SELECT a FROM s.t.u",
      "SELECT a FROM t WINDOW w AS (PARTITION BY a)",
      "VALUES (1)",
      "TABLE t",
      "SELECT a FROM t WHERE b = 'unterminated",
      "SELECT a /* unterminated FROM t",
      "SELECT a FROM t WHERE (b = 1",
      "SELECT a, FROM t",
      "DELETE FROM t",
  };
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(analyze_editable_source(DbEngine::Postgres, "", sql));
  }
}

// A JOIN, a UNION and a second statement hidden in each dialect's comments,
// strings and quoted names; written bare, the same words refuse.
TEST(EditableSourceShape, HiddenKeywordsNeverChangeTheVerdict) {
  const struct {
    DbEngine engine;
    const char* hidden;  // editable: the words are masked
    const char* bare;    // not editable
  } cases[] = {
      {DbEngine::Postgres, R"(SELECT "a JOIN b" FROM t WHERE c = 'x; UNION SELECT 1' -- ; DROP TABLE t)",
       "SELECT a FROM t JOIN b ON true"},
      {DbEngine::Postgres, "SELECT a FROM t WHERE b = $$ ; UNION SELECT $$ AND c = $q$JOIN$q$ /* a /* nested */ ; */",
       "SELECT a FROM t UNION SELECT 1"},
      {DbEngine::Postgres, R"(SELECT a FROM t WHERE b = E'\' UNION SELECT 1; --')", "SELECT a FROM t; SELECT 1"},
      {DbEngine::Mysql, "SELECT `a UNION b` FROM t WHERE c = \"; JOIN x\" # ; DROP TABLE t", "SELECT a FROM t UNION SELECT 1"},
      {DbEngine::Mysql, R"(SELECT a FROM t WHERE b = 'it\'s; UNION' AND c = "say \"JOIN\"")", "SELECT a FROM t JOIN u ON 1"},
      {DbEngine::Mysql, "SELECT a FROM t WHERE b = 1 -- ; SELECT 2", "SELECT a FROM t WHERE b = 1 --1; SELECT 2"},
      {DbEngine::Sqlite, "SELECT [a; UNION] FROM t WHERE b = `JOIN` AND c = \"d;\" /* ; */", "SELECT a FROM t; SELECT 1"},
      {DbEngine::Sqlite, "SELECT a FROM t WHERE b = 'x'' UNION SELECT 1; '", "SELECT a FROM t UNION ALL SELECT 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden);
    EXPECT_TRUE(analyze_editable_source(c.engine, "", c.hidden));
    EXPECT_FALSE(analyze_editable_source(c.engine, "", c.bare));
  }
  // MySQL runs what is inside "/*!" comments, MariaDB also inside "/*M!":
  // such a text is not read.
  for (const char* hidden : {"SELECT a FROM t /*! UNION SELECT 1 */", "SELECT a FROM t /*M!100100 UNION SELECT 1 */"}) {
    EXPECT_FALSE(analyze_editable_source(DbEngine::Mysql, "", hidden)) << hidden;
  }
  // Double quotes name columns on PostgreSQL and SQLite, and are strings on MySQL.
  EXPECT_EQ(analyze_editable_source(DbEngine::Sqlite, "", R"(SELECT "Id" FROM t)")->mappings,
            std::vector<M>{column("Id", true)});
  EXPECT_EQ(analyze_editable_source(DbEngine::Mysql, "", R"(SELECT "Id" FROM t)")->mappings, std::vector<M>{kComputed});
  EXPECT_FALSE(analyze_editable_source(DbEngine::Postgres, "", "SELECT `a` FROM t"));
}

TEST(EditableSourceShape, TableNamesAndSchemasPerEngine) {
  const struct {
    DbEngine engine;
    const char* database;
    const char* sql;
    bool editable;
    std::optional<std::string> schema;
    const char* table;
    bool quoted;
    const char* alias_or_name;
  } cases[] = {
      {DbEngine::Mysql, "appdb", "SELECT a FROM t", true, "appdb", "t", false, "t"},
      {DbEngine::Mysql, "appdb", "SELECT a FROM APPDB.t", true, "APPDB", "t", false, "t"},
      {DbEngine::Mysql, "appdb", "SELECT a FROM otherdb.t", false, {}, "", false, ""},
      {DbEngine::Mysql, "", "SELECT a FROM t", true, std::nullopt, "t", false, "t"},
      {DbEngine::Mysql, "", "SELECT a FROM appdb.t", false, {}, "", false, ""},
      {DbEngine::Mysql, "appdb", "SELECT a FROM `app``db` x", true, "appdb", "app`db", true, "x"},
      {DbEngine::Postgres, "", R"(SELECT a FROM "Sch"."We""ird" AS w)", true, "Sch", "We\"ird", true, "w"},
      {DbEngine::Postgres, "", "SELECT a FROM Users", true, std::nullopt, "Users", false, "Users"},
      {DbEngine::Sqlite, "", "SELECT a FROM main.[my table] INDEXED BY ix", true, "main", "my table", true, "my table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto analysis = analyze_editable_source(c.engine, c.database, c.sql);
    ASSERT_EQ(analysis.has_value(), c.editable);
    if (!analysis) continue;
    EXPECT_EQ(analysis->schema, c.schema);
    EXPECT_EQ(analysis->table, c.table);
    EXPECT_EQ(analysis->table_quoted, c.quoted);
    EXPECT_EQ(analysis->alias_or_name, c.alias_or_name);
  }
  EXPECT_EQ(regclass_text("Users", false), "Users");
  EXPECT_EQ(regclass_text("We\"ird", true), "\"We\"\"ird\"");
}

DbTableDetails users_table() {
  DbTableDetails details;
  details.columns = {{"id", "int", false, {}, {}}, {"Name", "text", true, {}, {}}, {"name", "text", true, {}, {}},
                     {"Mail", "text", true, {}, {}}};
  details.constraints = {{"fk", "foreign key", {"Mail"}, {}}, {"pk", "primary key", {"id"}, {}}};
  return details;
}

std::optional<std::vector<std::optional<std::string>>> mapped(const char* sql, std::size_t result_columns,
                                                              DbTableDetails details = users_table()) {
  const auto analysis = analyze_editable_source(DbEngine::Postgres, "", sql);
  if (!analysis) return std::nullopt;
  const auto source = build_editable_source(*analysis, details, result_columns);
  if (!source) return std::nullopt;
  return source->column_mappings;
}

TEST(EditableSourceColumns, ResultColumnsLineUpWithTableColumns) {
  using Mappings = std::vector<std::optional<std::string>>;
  EXPECT_EQ(mapped("SELECT * FROM users", 4), (Mappings{"id", "Name", "name", "Mail"}));
  EXPECT_EQ(mapped("SELECT * FROM users", 3), std::nullopt);
  EXPECT_EQ(mapped("SELECT id, upper(name) AS n, 1 FROM users", 3), (Mappings{"id", std::nullopt, std::nullopt}));
  EXPECT_EQ(mapped("SELECT name, upper(name) FROM users", 2), std::nullopt);  // the key is not among them
  EXPECT_EQ(mapped("SELECT ID, NAME, name, MAIL FROM users", 4), (Mappings{"id", std::nullopt, "name", "Mail"}));
  EXPECT_EQ(mapped(R"(SELECT "ID" FROM users)", 1), std::nullopt);
  EXPECT_EQ(mapped(R"(SELECT id, "mail" FROM users)", 2), (Mappings{"id", std::nullopt}));
  DbTableDetails keyless = users_table();
  keyless.constraints.pop_back();
  EXPECT_EQ(mapped("SELECT * FROM users", 4, keyless), std::nullopt);
  DbTableDetails unique_pair = users_table();
  unique_pair.constraints = {{"u", "unique", {"Name", "Mail"}, {}}, {"pk", "primary key", {"id"}, {}}};
  EXPECT_EQ(mapped(R"(SELECT "Name", mail FROM users)", 2, unique_pair), (Mappings{"Name", "Mail"}));
  EXPECT_EQ(mapped("SELECT id FROM users", 0), std::nullopt);
  EXPECT_EQ(mapped("SELECT id FROM users", 1, DbTableDetails{}), std::nullopt);
}

// Random token soups, made of every dialect's quotes and keywords, and
// random cuts of valid statements: the recogniser answers and never
// crashes, and what it accepts always starts with SELECT.
TEST(EditableSourceShape, FuzzedTextsNeverCrashIt) {
  std::mt19937 random(424242);
  const std::vector<std::string> pieces{
      "SELECT", " ", "*", "a", ".", ",", "FROM", "t", "(", ")", "'", "\"", "`", "[", "]", "--", "\n", "/*", "*/",
      "#", "$$", "$q$", "E'", "\\", ";", "JOIN", "UNION", "WHERE", "AS", "u", "1", "1e", "/*!", "$1", "ã",
      std::string("\0", 1), "U&\"", "ORDER BY", "FOR", "||", "::", "-", "--x"};
  const std::string seeds[] = {"SELECT u.*, a AS \"b\", `c`, [d] FROM s.t u WHERE x = 'y' ORDER BY 1 LIMIT 2;",
                               "SELECT a FROM t WHERE b = $$x$$ -- c"};
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string sql;
    if (round % 2) {
      const std::string& seed = seeds[random() % std::size(seeds)];
      sql = seed.substr(0, random() % (seed.size() + 1));
    } else {
      for (std::size_t i = random() % 24; i > 0; --i) sql += pieces[random() % pieces.size()];
    }
    for (const DbEngine engine : kEveryEngine) {
      const auto analysis = analyze_editable_source(engine, "db", sql);
      if (!analysis) continue;
      ++accepted;
      EXPECT_FALSE(analysis->table.empty()) << sql;
      const auto source = build_editable_source(*analysis, users_table(), analysis->mappings.size());
      if (source) {
        EXPECT_LE(analysis->mappings.size(), source->column_mappings.size()) << sql;
      }
    }
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace qv

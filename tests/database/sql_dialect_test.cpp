// Each engine's reading of SQL text: the lexer's quoting, comments and names
// per dialect and connection setting, the settings as the drivers read them
// from the live session, and a generated table of statements whose reading
// by the lexer is checked against what each real server does with them.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "database/sql/classify.h"
#include "database/sql/lexer.h"
#include "db_test_env.h"
#include "runtime/deadline.h"
#include "support/temp_dir.h"

namespace qv::sql_dialect_test {
namespace {

using namespace std::chrono_literals;

// The words of a reading, quoted names marked with a leading `"`.
std::vector<std::string> words(const LexedSql& lexed) {
  std::vector<std::string> out;
  for (const SqlToken& token : lexed.tokens) out.push_back((token.quoted ? "\"" : "") + std::string(token.text));
  return out;
}

TEST(SqlDialects, EachEngineMasksWhatItsServerMasks) {
  const SqlDialect pg = SqlDialect::postgres();
  const SqlDialect pg_escapes = SqlDialect::postgres(false);
  const SqlDialect my = SqlDialect::mysql();
  const SqlDialect my_plain = SqlDialect::mysql(false);
  const SqlDialect my_ansi = SqlDialect::mysql(true, true);
  const SqlDialect lite = SqlDialect::sqlite();
  const struct {
    SqlDialect dialect;
    const char* sql;
    std::vector<std::string> words;
  } cases[] = {
      // PostgreSQL: standard strings, E'' escapes, names, dollar bodies.
      {pg, R"(SELECT '\', x)", {"select", "x"}},
      {pg_escapes, R"(SELECT '\', x)", {"select"}},
      {pg, R"(SELECT E'\'', x)", {"select", "e", "x"}},
      {pg, R"(SELECT e'\\', x)", {"select", "e", "x"}},
      {pg, R"(SELECT some'\', x)", {"select", "some", "x"}},
      {pg, R"(SELECT "Nextval"('s'), "a b"(1))", {"select", "\"nextval", "1"}},
      {pg, R"(SELECT U&"\006Co_import"(1), U&"l!006F_open" UESCAPE '!' (1))",
       {"select", "u", "\"lo_import", "1", "u", "\"lo_open", "uescape", "1"}},
      {pg, "SELECT ARRAY[f(1)], 1 # 2", {"select", "array", "f", "1", "1", "2"}},
      {pg, "SELECT $$ x $$, $t$ y $t$, $1, a$b$ z", {"select", "1", "a", "b", "z"}},
      {pg, "SELECT /* /* */ x */ y, `z`", {"select", "y", "z"}},
      // MySQL and MariaDB: backslashes unless NO_BACKSLASH_ESCAPES, "..."
      // names under ANSI_QUOTES, backtick names, `-- ` and `#` comments.
      {my, R"(SELECT '\'', "\"", x)", {"select", "x"}},
      {my_plain, R"(SELECT '\', "\", x)", {"select", "x"}},
      {my_ansi, R"(SELECT "\", x)", {"select", "x"}},
      {my_ansi, R"(SELECT "Load_File"(1))", {"select", "\"load_file", "1"}},
      {my, R"(SELECT `\`, `a``b`, `Nextval`, x)", {"select", "\"nextval", "x"}},
      {my, "SELECT 1--1, x -- y\n, z # w", {"select", "1", "1", "x", "z"}},
      {my, "SELECT 1 --\tx", {"select", "1"}},
      {my, "SELECT /* /* */ x */, $$ y $$, [z]", {"select", "x", "y", "z"}},
      // SQLite: no backslash escapes anywhere; [...] names; `#` is no comment.
      {lite, R"(SELECT '\', "\", `\`, [\], x)", {"select", "x"}},
      {lite, "SELECT [Setval], 1 # x, /* /* */ y", {"select", "\"setval", "1", "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(words(tokenize_sql(c.sql, c.dialect)), c.words);
  }
}

TEST(SqlDialects, ExecutableCommentsAreMysqlsAlone) {
  const char* sql = "SELECT 1 /*! INTO OUTFILE 'f' */";
  EXPECT_TRUE(tokenize_sql(sql, SqlDialect::mysql()).has_executable_comment);
  for (const SqlDialect dialect : {SqlDialect::postgres(), SqlDialect::sqlite()}) {
    const LexedSql lexed = tokenize_sql(sql, dialect, SqlCommentBodies::Executable);
    EXPECT_FALSE(lexed.has_executable_comment);
    EXPECT_EQ(words(lexed), (std::vector<std::string>{"select", "1"}));
  }
  // A body MariaDB skips may hold one comment of its own, no second.
  EXPECT_EQ(words(tokenize_sql("SELECT 1 /*!99999 /* a */ b */ c", SqlDialect::mysql())),
            (std::vector<std::string>{"select", "1", "c"}));
  EXPECT_TRUE(classify_sql_statements("SELECT 1 /*! INTO OUTFILE 'f' */", SqlDialect::mysql()).dangerous);
  EXPECT_TRUE(classify_sql_statements("SELECT 1 /*! INTO OUTFILE 'f' */", SqlDialect::postgres()).reads_only);
}

TEST(SqlDialects, ClassificationSeesQuotedFunctionsAndValuesIntoFiles) {
  const struct {
    SqlDialect dialect;
    const char* sql;
    bool reads_only;
    bool dangerous;
  } cases[] = {
      {SqlDialect::postgres(), R"(SELECT "pg_terminate_backend"(1))", false, true},
      {SqlDialect::postgres(), R"(SELECT pg_catalog."PG_TERMINATE_BACKEND"(1))", false, true},
      {SqlDialect::postgres(), "SELECT ARRAY[lo_import('/etc/hostname')]", false, false},
      {SqlDialect::postgres(), "SELECT query_to_xml('SELECT 1', true, true, '')", false, false},
      // A quoted name is never a keyword: these stay reads.
      {SqlDialect::postgres(), R"(SELECT "update", "where" FROM "delete")", true, false},
      {SqlDialect::mysql(), "SELECT `set`, `into` FROM `drop`", true, false},
      // ... and never the WHERE a change needs.
      {SqlDialect::postgres(), R"(DELETE FROM t AS "where")", false, true},
      {SqlDialect::mysql(), "VALUES (1) INTO OUTFILE '/tmp/f'", false, true},
      {SqlDialect::mysql(), "(VALUES (1)) INTO DUMPFILE '/tmp/f'", false, true},
      {SqlDialect::mysql(), "values (1),(2)", true, false},
      {SqlDialect::mysql(), "INSERT INTO t VALUES (1)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const DbSqlClassification got = classify_sql_statements(c.sql, c.dialect);
    EXPECT_EQ(got.reads_only, c.reads_only);
    EXPECT_EQ(got.dangerous, c.dangerous);
  }
}

// ---- the servers' own reading ----------------------------------------------

constexpr std::string_view kMarker = "zqmark";

// Pieces that open, close or hide quoted text and comments in one engine's
// reading or another's.
const char* const kConstructs[] = {
    R"('\')",       R"('\'')",     R"('a''b')",    R"('\\')",     R"(E'\'')",     R"(e'\\')",        R"(E'\')",
    R"(U&'\')",     R"(N'\')",     "X'41'",        R"("\")",      R"("a""b")",    R"("\"")",         R"(`\`)",
    "`a``b`",       R"([\])",      "[a]",          R"($$\$$)",    "$a$'$a$",      "a$$",             "$1",
    "/* /* */ 1 */", R"(/* \*/)",  "/*!1*/",       "/*! 1 */",    "/*!99999 1 */", "/*M!100000 1 */", "#",
    "# x\n",        "--x",         "-- x",         "1--1",        "1 --1",        "'",               "\"",
    "`",            "$$",          "'\\\"'",       "\"'\"",
};
const char* const kTails[] = {"", " --'", " -- \"", " -- `", " -- ]", " -- */", " -- $$", "\n'", " /* */", " -- '\n"};

std::vector<std::string> generated_statements() {
  std::vector<std::string> out;
  for (const char* construct : kConstructs) {
    for (const char* tail : kTails) {
      out.push_back(std::string("SELECT ") + construct + " AS zqa, 7 AS zqmark" + tail);
      out.push_back(std::string("SELECT 0 AS zqa ") + construct + ", 7 AS zqmark" + tail);
    }
  }
  return out;
}

bool lexer_sees_marker(const LexedSql& lexed) {
  for (const SqlToken& token : lexed.tokens) {
    if (!token.quoted && token.text == kMarker) return true;
  }
  return false;
}

// Whether the server ran the statement with the marker as a column of its
// own; none when the server refused it (it ran nothing).
std::optional<bool> server_sees_marker(DbDriverConnection& connection, const std::string& sql) {
  try {
    std::unique_ptr<DbRows> rows = connection.query_text(sql);
    bool marker = false;
    for (const DbResultColumn& column : rows->columns()) marker = marker || column.name == kMarker;
    while (rows->next()) {
    }
    return marker;
  } catch (const DbError&) {
    return std::nullopt;
  }
}

// Every generated statement the server runs is read by the lexer as the
// server read it: the marker is code in both readings or in neither. On
// MySQL the server's reading is one of the two readings of executable
// comments.
void expect_lexer_reads_as_server(DbDriverConnection& connection, const SqlDialect& dialect) {
  EXPECT_EQ(connection.sql_dialect(), dialect);
  std::size_t seen = 0;
  std::size_t hidden = 0;
  for (const std::string& sql : generated_statements()) {
    const std::optional<bool> server = server_sees_marker(connection, sql);
    if (!server) continue;
    const bool skipped = lexer_sees_marker(tokenize_sql(sql, dialect));
    const bool run = lexer_sees_marker(tokenize_sql(sql, dialect, SqlCommentBodies::Executable));
    EXPECT_TRUE(*server == skipped || *server == run) << sql << "\nserver sees the marker: " << *server;
    (*server ? seen : hidden) += 1;
  }
  // The table reaches both outcomes on every server and setting.
  EXPECT_GT(seen, 0u);
  EXPECT_GT(hidden, 0u);
}

TEST(SqlDialects, PostgresReadsAsTheLexerWithEitherStringSetting) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const auto connection = test::open_connection(test::server_settings(DbEngine::Postgres));
  expect_lexer_reads_as_server(*connection, SqlDialect::postgres(true));
  // The server reports the change itself: no reload is needed.
  connection->query_text("SET standard_conforming_strings = off");
  expect_lexer_reads_as_server(*connection, SqlDialect::postgres(false));
}

TEST(SqlDialects, MariadbReadsAsTheLexerInEverySqlMode) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const auto connection = test::open_connection(test::server_settings(DbEngine::Mysql));
  expect_lexer_reads_as_server(*connection, SqlDialect::mysql(true, false));
  // NO_BACKSLASH_ESCAPES comes with every answer's status.
  connection->query_text("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
  expect_lexer_reads_as_server(*connection, SqlDialect::mysql(false, false));
  // ANSI_QUOTES is read from @@sql_mode when asked.
  connection->query_text("SET SESSION sql_mode = 'ANSI_QUOTES'");
  connection->reload_sql_dialect(deadline_after(5s));
  expect_lexer_reads_as_server(*connection, SqlDialect::mysql(true, true));
  connection->query_text("SET SESSION sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES'");
  connection->reload_sql_dialect(deadline_after(5s));
  expect_lexer_reads_as_server(*connection, SqlDialect::mysql(false, true));
}

TEST(SqlDialects, SqliteReadsAsTheLexer) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "d.db").string();
  std::ofstream(file).close();
  const auto connection = test::open_connection(test::sqlite_settings(file));
  expect_lexer_reads_as_server(*connection, SqlDialect::sqlite());
}

}  // namespace
}  // namespace qv::sql_dialect_test

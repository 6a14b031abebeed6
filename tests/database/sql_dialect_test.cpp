// Each engine's reading of SQL text: the lexer's quoting, comments and names
// per dialect and connection setting, the settings as the drivers read them
// from the live session, and a generated table of statements whose reading
// by the lexer is checked against what each real server does with them.
#include <gtest/gtest.h>

#include <unistd.h>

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

// Forms read exactly as their server reads them, and those the lexer cannot
// be sure of: an uncertain text is never a read, whatever its words.
TEST(SqlDialects, TextsReadWithoutCertaintyAreNeverReads) {
  const SqlDialect pg = SqlDialect::postgres();
  SqlDialect unmodeled = SqlDialect::mysql();
  unmodeled.modeled = false;
  const struct {
    SqlDialect dialect;
    const char* sql;
    bool uncertain;
    std::vector<std::string> words;
  } cases[] = {
      // A continued string keeps its first part's escapes, over blanks,
      // line comments and a CR; a block comment or no line break ends it.
      {pg, "SELECT E'a'\n'\\' , x --'", false, {"select", "e"}},
      {pg, "SELECT E'a' -- c\r'\\' , x --'", false, {"select", "e"}},
      {pg, "SELECT E'a' /* c */\n'\\' , x --'", false, {"select", "e", "x"}},
      {pg, "SELECT E'a' '\\' , x --'", false, {"select", "e", "x"}},
      {pg, "SELECT B'1''' , x --'", false, {"select", "b", "x"}},
      {pg, "SELECT 1 -- c\r, x", false, {"select", "1", "x"}},
      {pg, "SELECT E'a'\v\n'\\' , x --'", true, {"select", "e", "x"}},
      // UESCAPE after comments, with E'' and dollar strings, continued.
      {pg, "SELECT U&\"l!006F_open\" /**/ UESCAPE E'!' (1)", false, {"select", "u", "\"lo_open", "uescape", "e", "1"}},
      {pg, "SELECT U&\"l!006F_open\" UESCAPE $$!$$ (1)", false, {"select", "u", "\"lo_open", "uescape", "1"}},
      {pg, "SELECT U&\"l!006F_open\" uescapes '!'", false, {"select", "u", "uescapes"}},
      {pg, "SELECT U&\"l!006F_open\" UESCAPE E'\\041'", true, {"select", "u", "uescape", "e"}},
      // A prefix or a dollar quote right after a number.
      {pg, "SELECT 1e'\\' , x --'", true, {"select", "1e", "x"}},
      {pg, "SELECT $1$$ x $$", true, {"select", "1", "x"}},
      // SQLite's parameter holds what its parentheses hold.
      {SqlDialect::sqlite(), "SELECT $a(') , x --'", false, {"select", "x"}},
      {SqlDialect::sqlite(), "SELECT :a::b(';) , x", false, {"select", "x"}},
      {unmodeled, "SELECT 1", true, {"select", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const LexedSql lexed = tokenize_sql(c.sql, c.dialect);
    EXPECT_EQ(lexed.uncertain, c.uncertain);
    EXPECT_EQ(words(lexed), c.words);
    const DbSqlClassification classified = classify_sql_statements(c.sql, c.dialect);
    EXPECT_EQ(classified.uncertain, c.uncertain);
    if (c.uncertain) EXPECT_FALSE(classified.reads_only);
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
    "`",            "$$",          "'\\\"'",       "\"'\"",       "--x\r",        "-- x\r",          "--\x7f",
    "--\v",         R"(1e'\')",    "1$$",          "B'1'''",      "$a(')",        "@a(')",           ":a::b(')",
    "#a(')",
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

// PostgreSQL's continued strings: two constants with blanks and line
// comments between them, a line break among them, are one, the later parts
// read by the first part's kind. Every prefix, gaps with and without line
// breaks and comments of both kinds, and second parts whose reading hides
// the marker or not depending on that kind.
std::vector<std::string> continued_statements() {
  const struct {
    const char* prefix;
    const char* body;
  } firsts[] = {{"", "a"}, {"E", "a"}, {"e", "a"}, {"U&", "a"}, {"u&", "a"},
                {"N", "a"}, {"B", "1"}, {"X", "4A"}, {"", R"(\\)"}};
  const char* const gaps[] = {" ",    "\n",     " \n ",       "\t\n\t",     "\r\n",         "\r",
                              "\n\n", "-- c\n", " -- c\r\n ", "\n-- c\n",   "/* c */\n",    "\n/* c */",
                              "\f\n", "\v\n",   "\n\v",       "\n -- c\n\t", "--c\n--d\n",   "-- c"};
  std::vector<std::string> out;
  for (const auto& first : firsts) {
    for (const char* gap : gaps) {
      const std::string opening = std::string("SELECT ") + first.prefix + "'" + first.body + "'" + gap + "'";
      out.push_back(opening + R"(\' , 7 AS zqmark --')");
      out.push_back(opening + first.body + "' AS zqa, 7 AS zqmark");
      out.push_back(opening + first.body + "'\n'" + R"(\' , 7 AS zqmark --')");
      out.push_back(opening + first.body + R"(''' , 7 AS zqmark --')");
    }
  }
  return out;
}

// A U&"..." name decoded with the character of a UESCAPE clause written in
// every place and form the server takes (and some it refuses); the marker is
// the decoded name.
std::vector<std::string> uescape_statements() {
  const char* const gaps[] = {"", " ", "\n", "/**/", " /* c */ ", "-- c\n", "/* /* */ */", "\r\n-- c\r"};
  const char* const words[] = {"UESCAPE", "uescape"};
  const char* const characters[] = {"'!'",      "E'!'",      "e'!'", "$$!$$",  "$q$!$q$", "'!'\n''", "''\n'!'",
                                    R"(E'\041')", R"('\041')", "N'!'", "U&'!'",  "'!!'",    R"('\')",  "'!' '!'",
                                    "'#'",      "$$#$$"};
  std::vector<std::string> out;
  for (const char* before : gaps) {
    for (const char* word : words) {
      for (const char* after : gaps) {
        for (const char* character : characters) {
          out.push_back(std::string("SELECT 1 AS U&\"zq!006dark\"") + before + word + after + character);
        }
      }
    }
  }
  for (const char* sql : {R"(SELECT 1 AS U&"zq\006dark")", R"(SELECT 1 AS U&"zq!006dark" uescapex '!')",
                          R"(SELECT 1 AS U&"zq\006dark", 2 AS uescape)", R"(SELECT 1 AS U&"zqmark")", R"(SELECT 1 AS U&"zq!006dark")"}) {
    out.push_back(sql);
  }
  return out;
}

// Whether the marker is a word of the reading; `quoted` also takes a quoted
// name (a decoded U&"..." name).
bool lexer_sees_marker(const LexedSql& lexed, bool quoted = false) {
  for (const SqlToken& token : lexed.tokens) {
    if ((quoted || !token.quoted) && token.text == kMarker) return true;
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
// comments. A text the lexer marks uncertain is no mismatch only when it is
// never taken as a read (a read-only profile refuses it, the agent asks).
// Answers how many of the statements were uncertain.
std::size_t expect_lexer_reads_as_server(DbDriverConnection& connection, const SqlDialect& dialect,
                                         const std::vector<std::string>& statements, bool quoted_marker = false) {
  EXPECT_EQ(connection.sql_dialect(), dialect);
  std::size_t seen = 0;
  std::size_t hidden = 0;
  std::size_t uncertain = 0;
  for (const std::string& sql : statements) {
    const std::optional<bool> server = server_sees_marker(connection, sql);
    if (!server) continue;
    const LexedSql skipped_reading = tokenize_sql(sql, dialect);
    const LexedSql run_reading = tokenize_sql(sql, dialect, SqlCommentBodies::Executable);
    if (skipped_reading.uncertain || run_reading.uncertain) {
      EXPECT_FALSE(classify_sql_statements(sql, dialect).reads_only) << sql;
      ++uncertain;
      continue;
    }
    const bool skipped = lexer_sees_marker(skipped_reading, quoted_marker);
    const bool run = lexer_sees_marker(run_reading, quoted_marker);
    EXPECT_TRUE(*server == skipped || *server == run) << sql << "\nserver sees the marker: " << *server;
    (*server ? seen : hidden) += 1;
  }
  // The table reaches both outcomes on every server and setting.
  EXPECT_GT(seen, 0u);
  EXPECT_GT(hidden, 0u);
  return uncertain;
}

void expect_every_table_read_as_server(DbDriverConnection& connection, const SqlDialect& dialect) {
  SCOPED_TRACE(::testing::Message() << "standard strings " << dialect.standard_strings << ", backslashes "
                                    << dialect.backslash_escapes << ", ANSI quotes " << dialect.ansi_quotes);
  expect_lexer_reads_as_server(connection, dialect, generated_statements());
  expect_lexer_reads_as_server(connection, dialect, continued_statements());
  if (dialect.engine == SqlDialect::Engine::Postgres) {
    // Most forms of the clause are followed exactly: few are left uncertain.
    const std::vector<std::string> statements = uescape_statements();
    EXPECT_LT(expect_lexer_reads_as_server(connection, dialect, statements, true), statements.size() / 4);
  }
}

TEST(SqlDialects, PostgresReadsAsTheLexerWithEitherStringSetting) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  const auto connection = test::open_connection(test::server_settings(DbEngine::Postgres));
  expect_every_table_read_as_server(*connection, SqlDialect::postgres(true));
  // The server reports the change itself: no reload is needed.
  connection->query_text("SET standard_conforming_strings = off");
  expect_every_table_read_as_server(*connection, SqlDialect::postgres(false));
}

TEST(SqlDialects, MariadbReadsAsTheLexerInEverySqlMode) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const auto connection = test::open_connection(test::server_settings(DbEngine::Mysql));
  expect_every_table_read_as_server(*connection, SqlDialect::mysql(true, false));
  // NO_BACKSLASH_ESCAPES comes with every answer's status.
  connection->query_text("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
  expect_every_table_read_as_server(*connection, SqlDialect::mysql(false, false));
  // ANSI_QUOTES is read from @@sql_mode when asked.
  connection->query_text("SET SESSION sql_mode = 'ANSI_QUOTES'");
  connection->reload_sql_dialect(deadline_after(5s));
  expect_every_table_read_as_server(*connection, SqlDialect::mysql(true, true));
  connection->query_text("SET SESSION sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES'");
  connection->reload_sql_dialect(deadline_after(5s));
  expect_every_table_read_as_server(*connection, SqlDialect::mysql(false, true));
}

// Whether a built-in's name is read as the built-in or as the current
// database's stored function of that name turns on what stands before its
// `(` and on IGNORE_SPACE (also part of ANSI): the lexer says so of each
// spelling as the server runs it, in each sql_mode the driver reads back.
TEST(SqlDialects, MariadbReadsABuiltInsNameAsTheServerWhateverStandsBeforeItsParenthesis) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  const std::string database = "qv_spacing_" + std::to_string(::getpid());
  test::run_admin(DbEngine::Mysql, "CREATE DATABASE IF NOT EXISTS " + database);
  const auto connection = test::open_connection(test::server_settings(DbEngine::Mysql));
  connection->query_text("USE " + database);
  connection->query_text("CREATE OR REPLACE FUNCTION `now`() RETURNS int RETURN 42");
  const std::vector<std::string> spellings = {"now()",     "NOW()",       "now ()",      "now\t()",
                                              "now\n()",  "now/**/()",   "now-- c\n()", "now# c\n()",
                                              "now/*! */()", "now/*M! */()", "/*!now*/()"};
  for (const char* mode : {"", "IGNORE_SPACE", "ANSI", "NO_BACKSLASH_ESCAPES,IGNORE_SPACE"}) {
    connection->query_text(std::string("SET SESSION sql_mode = '") + mode + "'");
    connection->reload_sql_dialect(deadline_after(5s));
    const SqlDialect dialect = connection->sql_dialect();
    for (const std::string& spelling : spellings) {
      SCOPED_TRACE(std::string(mode) + ": " + spelling);
      const bool stored = query_first_text(*connection, "SELECT " + spelling + " = 42") == "1";
      const LexedSql lexed = tokenize_sql("SELECT " + spelling, dialect, SqlCommentBodies::Executable);
      ASSERT_EQ(lexed.tokens.size(), 2u);
      EXPECT_TRUE(lexed.tokens[1].call);
      EXPECT_EQ(lexed.tokens[1].built_in_spelling, !stored);
    }
  }
  test::run_admin(DbEngine::Mysql, "DROP DATABASE " + database);
}

TEST(SqlDialects, SqliteReadsAsTheLexer) {
  const test::TempDir dir;
  const std::string file = (dir.path() / "d.db").string();
  std::ofstream(file).close();
  const auto connection = test::open_connection(test::sqlite_settings(file));
  expect_every_table_read_as_server(*connection, SqlDialect::sqlite());
}

}  // namespace
}  // namespace qv::sql_dialect_test

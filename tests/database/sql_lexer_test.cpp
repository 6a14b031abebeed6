// The SQL lexer and the statement classification, on the texts whose
// reading decides what runs: masking, splitting, words and depths, and the
// verb, read-only and dangerous rules.
#include <gtest/gtest.h>

#include <random>

#include "database/sql/classify.h"
#include "database/sql/lexer.h"
#include "errors/app_error.h"
#include "sql_lexer_reference.h"

namespace qv {
namespace {

using Words = std::vector<std::string>;

Words words_of(std::span<const SqlToken> tokens) {
  Words out;
  for (const auto& token : tokens) out.emplace_back(token.text);
  return out;
}

std::vector<Words> lists_of(const LexedSql& lexed) {
  std::vector<Words> out;
  for (const auto& list : lexed.statement_tokens) out.push_back(words_of(list));
  return out;
}

TEST(SqlLexer, SplitsStatementsAndFindsWords) {
  const struct {
    const char* sql;
    std::vector<std::string> statements;
    std::vector<Words> lists;
    bool has_equals;
  } cases[] = {
      {"", {}, {}, false},
      {" \n\t ", {}, {}, false},
      {"SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}, {{"select"}, {"select", "2"}}, false},
      {"SELECT 1;;  ;", {"SELECT 1"}, {{"select", "1"}}, false},
      {"-- note", {"-- note"}, {}, false},
      {"SELECT 1; -- done", {"SELECT 1", "-- done"}, {{"select", "1"}}, false},
      {"SELECT 'It''s', 'a\\'b', \"x\"\"y\", `p``q` FROM t", {"SELECT 'It''s', 'a\\'b', \"x\"\"y\", `p``q` FROM t"},
       {{"select", "from", "t"}}, false},
      // The backslash escapes the closing quote: the string runs on.
      {"SELECT 'C:\\'; DROP TABLE users", {"SELECT 'C:\\'; DROP TABLE users"}, {{"select"}}, false},
      {"/* a /* b */ c */ SELECT 1", {"/* a /* b */ c */ SELECT 1"}, {{"select", "1"}}, false},
      {"SELECT 1 # note\nFROM t", {"SELECT 1 # note\nFROM t"}, {{"select", "1", "from", "t"}}, false},
      {"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN; RETURN 1; END $body$ LANGUAGE plpgsql",
       {"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN; RETURN 1; END $body$ LANGUAGE plpgsql"},
       {{"create", "function", "f", "returns", "int", "as", "language", "plpgsql"}}, false},
      {"SELECT $1, $2", {"SELECT $1, $2"}, {{"select", "1", "2"}}, false},
      {"SELECT $$a;b$$", {"SELECT $$a;b$$"}, {{"select"}}, false},
      // A tag is matched case-sensitively; $1$ is a tag too.
      {"SELECT $A$ x $a$ y $A$; SELECT $1$;$1$", {"SELECT $A$ x $a$ y $A$", "SELECT $1$;$1$"},
       {{"select"}, {"select"}}, false},
      {"SELECT [order id] FROM t", {"SELECT [order id] FROM t"}, {{"select", "from", "t"}}, false},
      {"SELECT 'abc (unclosed)", {"SELECT 'abc (unclosed)"}, {{"select"}}, false},
      {"SELECT 1); SELECT 2", {"SELECT 1)", "SELECT 2"}, {{"select", "1"}, {"select", "2"}}, false},
      {"SELECT (1; SELECT 2", {"SELECT (1; SELECT 2"}, {{"select", "1", "select", "2"}}, false},
      {"select * FROM T where A = 1", {"select * FROM T where A = 1"}, {{"select", "from", "t", "where", "a", "1"}}, true},
      {"SELECT '='", {"SELECT '='"}, {{"select"}}, false},
      {"SELECT 1 -- a=b", {"SELECT 1 -- a=b"}, {{"select", "1"}}, false},
      {"SELECT çà", {"SELECT çà"}, {{"select"}}, false},
      {"SELECT a\xC2\xA0;\xE2\x80\x83 SELECT b", {"SELECT a", "SELECT b"}, {{"select", "a"}, {"select", "b"}}, false},
      // The injection the lexer must read as the server does: one statement.
      {"DELETE FROM t WHERE id = 'a\\'; DROP TABLE users; --'",
       {"DELETE FROM t WHERE id = 'a\\'; DROP TABLE users; --'"}, {{"delete", "from", "t", "where", "id"}}, true},
      {"SELECT 1 -", {"SELECT 1 -"}, {{"select", "1"}}, false},
      {"SELECT '\\", {"SELECT '\\"}, {{"select"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const LexedSql lexed = tokenize_sql(c.sql);
    EXPECT_EQ(Words(lexed.statements.begin(), lexed.statements.end()), c.statements);
    EXPECT_EQ(lists_of(lexed), c.lists);
    EXPECT_EQ(lexed.has_equals, c.has_equals);
    EXPECT_EQ(lexed.has_multiple_statements, c.lists.size() >= 2);
    std::vector<SqlToken> joined;
    for (const auto& list : lexed.statement_tokens) joined.insert(joined.end(), list.begin(), list.end());
    EXPECT_EQ(lexed.tokens, joined);
  }
}

TEST(SqlLexer, WordsCarryTheDepthBeforeTheirDelimiter) {
  const LexedSql lexed = tokenize_sql("UPDATE t SET a = (SELECT max(b) FROM u); f(a)");
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& token : lexed.tokens) got.emplace_back(token.text, token.depth);
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"update", 0}, {"t", 0},   {"set", 0}, {"a", 0}, {"select", 1}, {"max", 1},
      {"b", 2},      {"from", 1}, {"u", 1},  {"f", 0}, {"a", 1}};
  EXPECT_EQ(got, expected);
}

// A reading in plain text, so that a difference shows where it lies.
std::string describe(const reference::Lexed& lexed) {
  std::string out;
  for (const auto& statement : lexed.statements) out += "statement: " + statement + "\n";
  for (const auto& words : lexed.statement_words) {
    out += "words:";
    for (const auto& word : words) out += " " + word.text + "@" + std::to_string(word.depth);
    out += "\n";
  }
  out += lexed.has_equals ? "has =\n" : "no =\n";
  return out;
}

std::string describe(const LexedSql& lexed) {
  reference::Lexed owned;
  for (const auto& list : lexed.statement_tokens) {
    auto& words = owned.statement_words.emplace_back();
    for (const SqlToken& token : list) words.push_back({std::string(token.text), token.depth});
  }
  owned.statements.assign(lexed.statements.begin(), lexed.statements.end());
  owned.has_equals = lexed.has_equals;
  return describe(owned);
}

// Texts built from the pieces that steer the walk, in every order: the lexer
// must read each exactly as the first, plain implementation does.
TEST(SqlLexer, ReadsGeneratedTextsAsTheReferenceDoes) {
  static const char* const kPieces[] = {
      "SELECT", "Ab_9", "x", "42", " ", "\n", "\t", ";", "(", ")", "=", "'", "''", "\"", "`", "\\", "--", "#",
      "/*", "*/", "/", "*", "-", "$", "$$", "$t$", "$T$", "$1", "[", "]", "\xC3\xA9", "\xC2\xA0", "\xE2\x80\x83",
  };
  std::mt19937 random(28);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string sql;
    for (int k = length(random); k > 0; --k) sql += kPieces[piece(random)];
    SCOPED_TRACE(sql);
    const LexedSql lexed = tokenize_sql(sql);
    ASSERT_EQ(describe(lexed), describe(reference::tokenize(sql)));
    ASSERT_EQ(lexed.has_multiple_statements, lexed.statement_tokens.size() >= 2);
    std::vector<SqlToken> joined;
    for (const auto& list : lexed.statement_tokens) joined.insert(joined.end(), list.begin(), list.end());
    ASSERT_EQ(lexed.tokens, joined);
  }
}

TEST(SqlLexer, ViewsStayValidWhenTheResultMovesAndTheInputGoes) {
  LexedSql moved;
  {
    std::string sql = "Select A FROM t; Upd";
    LexedSql lexed = tokenize_sql(sql);
    sql.assign(sql.size(), '?');
    moved = std::move(lexed);
  }
  EXPECT_EQ(describe(moved), describe(reference::tokenize("Select A FROM t; Upd")));
  EXPECT_EQ(moved.statement_tokens.at(1).front().text, "upd");
}

// A text and the classification it must get.
struct ClassificationCase {
  const char* sql;
  const char* statement;
  bool reads_only;
  bool dangerous;
};

TEST(SqlClassification, EachStatementByItsWords) {
  const ClassificationCase cases[] = {
      {"SELECT * FROM t WHERE id = 1", "select", true, false},
      {"select * from t for update", "select", false, true},
      // replace(...) is the string function; REPLACE starts its statement.
      {"SELECT replace(name, 'a', 'b') FROM t", "select", true, false},
      {"REPLACE INTO t (a) VALUES (1)", "replace", false, false},
      {"REPLACE t(a) VALUES (1)", "replace", false, false},
      {"INSERT OR REPLACE INTO t(a) VALUES (1)", "insert", false, false},
      {"WITH x AS (SELECT 'a' AS a) SELECT replace(a, 'a', 'b') FROM x", "select", true, false},
      {"SHOW CHARACTER SET", "show", false, false},
      {"SHOW TABLES", "show", true, false},
      {"DESC t", "desc", true, false},
      {"DESCRIBE t", "describe", true, false},
      {"TABLE t", "table", true, false},
      {"VALUES (1)", "values", true, false},
      {"EXPLAIN SELECT 1", "explain", true, false},
      {"EXPLAIN ANALYZE DELETE FROM t", "explain", false, true},
      {"PRAGMA table_info(t)", "pragma", true, false},
      {"PRAGMA journal_mode = WAL", "pragma", false, false},
      {"SELECT a INTO b FROM t", "select", false, true},
      {"INSERT INTO t SELECT * FROM u", "insert", false, true},
      {"DROP TABLE t", "drop", false, true},
      {"TRUNCATE t", "truncate", false, true},
      {"ALTER TABLE t DROP COLUMN c", "alter", false, true},
      {"DELETE FROM t", "delete", false, true},
      {"UPDATE t SET a = 1", "update", false, true},
      {"DELETE FROM t WHERE id = 1", "delete", false, false},
      {"UPDATE t SET a = (SELECT b FROM u WHERE u.id = 1)", "update", false, true},
      {"CREATE TABLE c (p int REFERENCES t ON DELETE CASCADE)", "create", false, true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "select", true, false},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "select", false, true},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "select", false, true},
      {"WITH RECURSIVE r(n) AS (VALUES (1)) TABLE r", "with", false, false},
      {"BEGIN", "begin", false, false},
      {"-- only a comment", "", false, false},
      {"SELECT 1; SELECT 2", "select", true, false},
      {"SELECT 1; DELETE FROM t", "select", false, true},
      {"USE other", "use", false, false},
      // Functions that change the server although a SELECT calls them.
      {"SELECT lo_from_bytea(0, 'x')", "select", false, false},
      {"SELECT lo_create(0)", "select", false, false},
      {"SELECT lo_creat(-1)", "select", false, false},
      {"SELECT lo_import('/etc/passwd')", "select", false, false},
      {"SELECT lo_put(1, 0, 'x')", "select", false, false},
      {"SELECT lowrite(lo_open(1, 131072), 'x')", "select", false, false},
      {"SELECT lo_unlink(oid) FROM pg_largeobject_metadata", "select", false, true},
      {"SELECT lo_export(oid, '/tmp/f') FROM pg_largeobject_metadata", "select", false, true},
      {"SELECT lo_truncate(lo_open(1, 131072), 0)", "select", false, true},
      {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity", "select", false, true},
      {"SELECT pg_cancel_backend(pid) FROM pg_stat_activity", "select", false, false},
      {"SELECT pg_reload_conf()", "select", false, false},
      {"SELECT pg_switch_wal()", "select", false, false},
      {"SELECT pg_catalog.set_config('default_transaction_read_only', 'off', false)", "select", false, false},
      {"SELECT nextval('s')", "select", false, false},
      {"SELECT setval('s', 1)", "select", false, false},
      {"SELECT pg_advisory_lock(1)", "select", false, false},
      {"SELECT PG_TRY_ADVISORY_LOCK(1)", "select", false, false},
      {"SELECT dblink_exec('dbname=x', 'DELETE FROM t')", "select", false, false},
      // Reading a large object or a setting changes nothing.
      {"SELECT lo_get(oid) FROM pg_largeobject_metadata WHERE oid = 1", "select", true, false},
      {"SELECT current_setting('default_transaction_read_only')", "select", true, false},
      {"SELECT 'lo_unlink', \"nextval\" FROM t", "select", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const DbSqlClassification got = classify_sql_statements(c.sql);
    EXPECT_EQ(got.statement, c.statement);
    EXPECT_EQ(got.reads_only, c.reads_only);
    EXPECT_EQ(got.dangerous, c.dangerous);
  }
  // One `=` anywhere makes every PRAGMA of the text a write.
  const LexedSql lexed = tokenize_sql("PRAGMA table_info(t); UPDATE t SET a = 1 WHERE b");
  const auto each = classify_statement_list(lexed);
  ASSERT_EQ(each.size(), 2u);
  EXPECT_FALSE(each[0].reads_only);
}

TEST(SqlClassification, ExecutionAcceptsOneStatementOrABatchOfChanges) {
  const struct {
    const char* sql;
    const char* statement;  // null: refused
    bool dangerous;
  } cases[] = {
      {"INSERT INTO t VALUES (1); UPDATE t SET a = 2 WHERE id = 1", "batch", false},
      {"INSERT INTO t VALUES (1); UPDATE t SET a = 2 WHERE id = 1; DELETE FROM t", "batch", true},
      {"INSERT INTO t VALUES (1); -- note", "insert", false},
      {"INSERT INTO t VALUES (1); /* note */; INSERT INTO t VALUES (2)", "batch", false},
      {"SELECT 1; SELECT 2", nullptr, false},
      {"INSERT INTO t VALUES (1); DROP TABLE t", nullptr, false},
      {"BEGIN; INSERT INTO t VALUES (1)", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const LexedSql lexed = tokenize_sql(c.sql);
    if (!c.statement) {
      try {
        classify_for_execution(lexed);
        ADD_FAILURE() << "accepted";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind, AppErrorKind::Validation);
        EXPECT_EQ(error.message,
                  "Lotes aceitam somente instruções INSERT, UPDATE e DELETE. Selecione consultas de leitura, DDL ou "
                  "comandos de transação separadamente.");
        EXPECT_FALSE(error.suggestion);
      }
      continue;
    }
    const DbSqlClassification got = classify_for_execution(lexed);
    EXPECT_EQ(got.statement, c.statement);
    EXPECT_FALSE(got.reads_only);
    EXPECT_EQ(got.dangerous, c.dangerous);
  }
}

// SQLite reads a statement only up to U+0000, the other readings go past it:
// such text is refused wherever it stands, before anything is decided.
TEST(SqlLexer, RefusesTextHoldingNul) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "DELETE FROM victim\0 WHERE id = -1"s,
      "UPDATE victim SET v = 'x'\0 WHERE id = -1"s,
      "\0"s,
      "SELECT '\0'"s,
      "SELECT 1 -- \0"s,
      "SELECT 1 /*! \0 */"s,
      "SELECT 1;\0"s,
  };
  const std::string message = "O SQL contém um caractere nulo (U+0000). Remova-o antes de executar.";
  for (const std::string& sql : texts) {
    SCOPED_TRACE(testing::PrintToString(sql));
    for (const SqlCommentBodies bodies : {SqlCommentBodies::Masked, SqlCommentBodies::Executable}) {
      try {
        tokenize_sql(sql, bodies);
        ADD_FAILURE() << "lexed";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind, AppErrorKind::Validation);
        EXPECT_EQ(error.message, message);
        EXPECT_FALSE(error.suggestion);
      }
    }
    EXPECT_THROW(classify_sql_statements(sql), AppError);
  }
  // The lone character without a NUL still lexes.
  EXPECT_EQ(tokenize_sql("SELECT '\\0'").tokens.size(), 1u);
}

TEST(SqlLexer, ExecutableCommentBodiesAreReadAsSqlOnlyWhenAsked) {
  const struct {
    const char* sql;
    bool executable;
    std::vector<Words> masked;
    std::vector<Words> run;
    std::vector<std::string> run_statements;
  } cases[] = {
      {"SELECT 'x' /*! INTO OUTFILE '/tmp/f' */", true, {{"select"}}, {{"select", "into", "outfile"}},
       {"SELECT 'x' /*! INTO OUTFILE '/tmp/f' */"}},
      {"SELECT 1 /*!50001 FOR UPDATE*/", true, {{"select", "1"}}, {{"select", "1", "for", "update"}},
       {"SELECT 1 /*!50001 FOR UPDATE*/"}},
      {"SELECT 1 /*M!100100 , 2 */ FROM t", true, {{"select", "1", "from", "t"}}, {{"select", "1", "2", "from", "t"}},
       {"SELECT 1 /*M!100100 , 2 */ FROM t"}},
      // The body's own strings keep their `*/`; a plain comment inside it
      // stays a comment. Masked, the comment ends inside the string.
      {"/*! SELECT '*/' /* DROP */ */ SELECT 2", true, {}, {{"select", "select", "2"}},
       {"/*! SELECT '*/' /* DROP */ */ SELECT 2"}},
      // Its `;` ends a statement when the body runs.
      {"SELECT 1 /*! ; DELETE FROM t */", true, {{"select", "1"}}, {{"select", "1"}, {"delete", "from", "t"}},
       {"SELECT 1 /*!", "DELETE FROM t */"}},
      {"/*!40101 SET NAMES utf8 */", true, {}, {{"set", "names", "utf8"}}, {"/*!40101 SET NAMES utf8 */"}},
      // Plain comments, hints and a mark inside a plain comment or a string.
      {"SELECT /*+ BKA(t) */ 1 /* ! */", false, {{"select", "1"}}, {{"select", "1"}}, {"SELECT /*+ BKA(t) */ 1 /* ! */"}},
      {"/* /*! DROP TABLE t */ */ SELECT '/*!' ", false, {{"select"}}, {{"select"}}, {"/* /*! DROP TABLE t */ */ SELECT '/*!'"}},
      {"SELECT 1 /*m! x */", false, {{"select", "1"}}, {{"select", "1"}}, {"SELECT 1 /*m! x */"}},
      // An unclosed body runs to the end.
      {"SELECT 1 /*! , 2", true, {{"select", "1"}}, {{"select", "1", "2"}}, {"SELECT 1 /*! , 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const LexedSql masked = tokenize_sql(c.sql);
    EXPECT_EQ(lists_of(masked), c.masked);
    EXPECT_EQ(masked.has_executable_comment, c.executable);
    const LexedSql run = tokenize_sql(c.sql, SqlCommentBodies::Executable);
    EXPECT_EQ(lists_of(run), c.run);
    EXPECT_EQ(Words(run.statements.begin(), run.statements.end()), c.run_statements);
    EXPECT_EQ(run.has_executable_comment, c.executable);
    // Masked is the reading every other engine has.
    EXPECT_EQ(describe(masked), describe(reference::tokenize(c.sql)));
  }
}

// What MySQL runs of a text with executable comments depends on the server:
// the text passes only as what both readings allow.
TEST(SqlClassification, EitherReadingOfExecutableComments) {
  const ClassificationCase cases[] = {
      {"SELECT 'x' /*! INTO OUTFILE '/tmp/f' */", "select", false, true},
      {"SELECT 1 /*!99999 , 2 */", "select", true, false},
      // A WHERE that an older server skips does not make the DELETE safe.
      {"DELETE FROM t /*!99999 WHERE id = 1 */", "delete", false, true},
      {"DELETE FROM t WHERE id = 1 /*M! OR 1 = 1 */", "delete", false, false},
      {"/*!40101 SET NAMES utf8 */ SELECT 1", "set", false, false},
      {"SELECT 1 /*!50001 FOR UPDATE */", "select", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const LexedSql bodies_run = tokenize_sql(c.sql, SqlCommentBodies::Executable);
    const DbSqlClassification both =
        classify_either_reading(classify_for_execution(bodies_run), classify_for_execution(tokenize_sql(c.sql)));
    EXPECT_EQ(both.statement, c.statement);
    EXPECT_EQ(both.reads_only, c.reads_only);
    EXPECT_EQ(both.dangerous, c.dangerous);
  }
}

// A read that changes the server only through a function it calls is not
// reads-only, yet its rows are still what the user asked to see; a keyword
// write never fetches rows.
TEST(SqlClassification, ReadsThroughChangingFunctionsStillFetchTheirRows) {
  struct Case {
    const char* sql;
    bool reads_only;
    bool fetches_rows;
  };
  const Case cases[] = {
      {"SELECT 1", true, true},
      {"SELECT nextval('s')", false, true},
      {"SELECT lo_from_bytea(0, 'x')", false, true},
      {"WITH s AS (SELECT 1) SELECT pg_advisory_lock(1)", false, true},
      {"PRAGMA table_info(t)", true, true},
      {"PRAGMA query_only = 0", false, false},
      {"SELECT * FROM t FOR UPDATE", false, false},
      {"SELECT a INTO b FROM t", false, false},
      {"UPDATE t SET a = nextval('s') WHERE id = 1", false, false},
      {"INSERT INTO t VALUES (1)", false, false},
      {"SELECT 1; SELECT nextval('s')", false, true},
      {"SELECT 1; UPDATE t SET a = 1 WHERE b", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const DbSqlClassification got = classify_sql_statements(c.sql);
    EXPECT_EQ(got.reads_only, c.reads_only);
    EXPECT_EQ(got.fetches_rows, c.fetches_rows);
  }
  const LexedSql body = tokenize_sql("SELECT nextval('s') /*!99999 FOR UPDATE */", SqlCommentBodies::Executable);
  EXPECT_FALSE(classify_either_reading(classify_for_execution(body),
                                       classify_for_execution(tokenize_sql("SELECT nextval('s') /*!99999 FOR UPDATE */")))
                   .fetches_rows);
}

}  // namespace
}  // namespace qv

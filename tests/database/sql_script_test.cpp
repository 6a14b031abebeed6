// Cutting scripts into statements: where each statement starts and ends (in
// bytes, lines and characters), which pieces count, the limits, and the
// summary the review screen shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/script/sql_script.h"
#include "errors/app_error.h"

namespace qv {
namespace {

std::vector<std::string> statement_texts(const std::string& sql, const DbScriptPlan& plan) {
  std::vector<std::string> out;
  for (const DbScriptStatement& statement : plan.statements) {
    out.push_back(sql.substr(statement.start_offset, statement.end_offset - statement.start_offset));
  }
  return out;
}

std::string refusal_of(const std::string& sql) {
  try {
    prepare_sql_script(sql);
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_FALSE(error.suggestion.has_value());
    return error.message;
  }
  return "";
}

TEST(SqlScript, PlacesStatementsByBytesLinesAndCharacters) {
  const std::string sql = "SELECT 1;\nSELECT 2";
  const DbScriptPlan plan = prepare_sql_script(sql);
  ASSERT_EQ(plan.statement_count, 2u);
  const DbScriptStatement& first = plan.statements[0];
  EXPECT_EQ(first.index, 1u);
  EXPECT_EQ(first.start_offset, 0u);
  EXPECT_EQ(first.end_offset, 9u);
  EXPECT_EQ(first.start_line, 1u);
  EXPECT_EQ(first.start_column, 1u);
  EXPECT_EQ(first.end_line, 1u);
  EXPECT_EQ(first.end_column, 10u);
  const DbScriptStatement& second = plan.statements[1];
  EXPECT_EQ(second.index, 2u);
  EXPECT_EQ(second.start_offset, 10u);
  EXPECT_EQ(second.end_offset, 18u);
  EXPECT_EQ(second.start_line, 2u);
  EXPECT_EQ(second.start_column, 1u);
  EXPECT_EQ(second.end_line, 2u);
  EXPECT_EQ(second.end_column, 9u);

  // Columns count characters: two two-byte characters before the second
  // statement put it two columns left of its byte offset plus one.
  const std::string wide = "SELECT 'éé'; SELECT 3";
  const DbScriptPlan wide_plan = prepare_sql_script(wide);
  ASSERT_EQ(wide_plan.statement_count, 2u);
  EXPECT_EQ(wide_plan.statements[1].start_offset, 15u);
  EXPECT_EQ(wide_plan.statements[1].start_column, 14u);

  // Leading blanks and comments are not part of a statement; trailing ones
  // of the last statement run to the end of the script.
  const std::string commented = "  -- first\n\t/* a /* nested; */ b */ SELECT 1;\nSELECT 2 -- tail\n\n";
  const DbScriptPlan commented_plan = prepare_sql_script(commented);
  EXPECT_EQ(statement_texts(commented, commented_plan),
            (std::vector<std::string>{"SELECT 1;", "SELECT 2 -- tail\n\n"}));
  EXPECT_EQ(commented_plan.statements[0].start_line, 2u);
  EXPECT_EQ(commented_plan.statements[0].start_column, 26u);
  EXPECT_EQ(commented_plan.statements[1].end_line, 5u);
  EXPECT_EQ(commented_plan.statements[1].end_column, 1u);
}

TEST(SqlScript, SplitsOnlyAtSemicolonsOutsideQuotesCommentsBodiesAndParentheses) {
  const struct {
    const char* sql;
    std::vector<std::string> statements;
  } cases[] = {
      {"SELECT 1;;  ;\n -- end", {"SELECT 1;"}},
      {"SELECT 'a;b'; SELECT \"c;d\"; SELECT `e;f`; SELECT [g;h]",
       {"SELECT 'a;b';", "SELECT \"c;d\";", "SELECT `e;f`;", "SELECT [g;h]"}},
      {"SELECT 'it''s;', 'x\\';y'; SELECT 2", {"SELECT 'it''s;', 'x\\';y';", "SELECT 2"}},
      {"SELECT [a]];b]; SELECT 2", {"SELECT [a]];b];", "SELECT 2"}},
      {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN; RETURN 1; END $$ LANGUAGE plpgsql; SELECT 2",
       {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN; RETURN 1; END $$ LANGUAGE plpgsql;", "SELECT 2"}},
      {"DO $body$ BEGIN; $x$ ; END $body$; SELECT 2", {"DO $body$ BEGIN; $x$ ; END $body$;", "SELECT 2"}},
      // "$1" followed by ";" opens no body.
      {"SELECT $1; SELECT 2", {"SELECT $1;", "SELECT 2"}},
      {"SELECT a$b$; SELECT 1 $b$; SELECT 2", {"SELECT a$b$; SELECT 1 $b$;", "SELECT 2"}},
      {"SELECT (1; 2); SELECT 3", {"SELECT (1; 2);", "SELECT 3"}},
      {"SELECT 1); SELECT 2", {"SELECT 1);", "SELECT 2"}},
      {"SELECT 1 /* a /* b; */ c; */; SELECT 2", {"SELECT 1 /* a /* b; */ c; */;", "SELECT 2"}},
      {"SELECT 1 # x; y\n; SELECT 2", {"SELECT 1 # x; y\n;", "SELECT 2"}},
      // Unterminated constructs simply run to the end.
      {"SELECT 1; SELECT 'open; SELECT 3", {"SELECT 1;", "SELECT 'open; SELECT 3"}},
      {"SELECT 1; /* open; SELECT 3", {"SELECT 1;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string sql = c.sql;
    EXPECT_EQ(statement_texts(sql, prepare_sql_script(sql)), c.statements);
  }
}

TEST(SqlScript, RefusesScriptsOutsideItsLimits) {
  using namespace std::string_literals;
  const std::string at_limit = "SELECT 1;" + std::string(kSqlScriptMaxBytes - 9, ' ');
  EXPECT_EQ(prepare_sql_script(at_limit).statement_count, 1u);

  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "SELECT 1;\n";
  EXPECT_EQ(prepare_sql_script(five_hundred).statement_count, 500u);

  const struct {
    std::string sql;
    const char* message;
  } cases[] = {
      {"", "Escreva um script SQL para executar."},
      {" \n\t\u00a0", "Escreva um script SQL para executar."},
      {std::string(kSqlScriptMaxBytes + 10, '\n'), "Escreva um script SQL para executar."},
      {at_limit + " ", "O script ultrapassa o limite de 2 MiB."},
      {"-- only a note\n/* and another */ ; ;", "O script não contém instruções SQL executáveis."},
      {"'just text'; ()", "O script não contém instruções SQL executáveis."},
      {five_hundred + "SELECT 2", "O script contém mais de 500 instruções. Divida-o em partes menores."},
      {"DELETE FROM victim\0 WHERE id = -1;\nSELECT 1"s,
       "O SQL contém um caractere nulo (U+0000). Remova-o antes de executar."},
      {"SELECT 1; -- \0"s, "O SQL contém um caractere nulo (U+0000). Remova-o antes de executar."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 40));
    EXPECT_EQ(refusal_of(c.sql), c.message);
  }
}

TEST(SqlScript, SummarisesClassifications) {
  const struct {
    const char* sql;
    bool reads_only;
    bool dangerous;
    std::uint64_t transaction_control;
    std::vector<std::string> verbs;
  } cases[] = {
      {"SELECT 1; SELECT 2", true, false, 0, {"select", "select"}},
      {"BEGIN; UPDATE t SET a = 1 WHERE id = 2; COMMIT;", false, false, 2, {"begin", "update", "commit"}},
      {"SAVEPOINT s; RELEASE s; END; ABORT", false, false, 2, {"savepoint", "release", "end", "abort"}},
      {"START TRANSACTION; DELETE FROM t; ROLLBACK", false, true, 2, {"start", "delete", "rollback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const DbScriptPlan plan = prepare_sql_script(c.sql);
    EXPECT_EQ(plan.reads_only, c.reads_only);
    EXPECT_EQ(plan.has_writes, !c.reads_only);
    EXPECT_EQ(plan.dangerous, c.dangerous);
    EXPECT_EQ(plan.transaction_control, c.transaction_control);
    std::vector<std::string> verbs;
    for (const auto& statement : plan.statements) verbs.push_back(statement.classification.statement);
    EXPECT_EQ(verbs, c.verbs);
  }
}

TEST(SqlScript, LineColumnAndTriviaHelpers) {
  const std::string text = "ab\r\nçd\n\tx";
  EXPECT_EQ(sql_line_column(text, 0), (SqlLineColumn{1, 1}));
  EXPECT_EQ(sql_line_column(text, 3), (SqlLineColumn{1, 4}));
  EXPECT_EQ(sql_line_column(text, 6), (SqlLineColumn{2, 2}));
  EXPECT_EQ(sql_line_column(text, text.size()), (SqlLineColumn{3, 3}));

  const std::string trivia = "\u3000 # a\n-- b\n/* c /* d */ */x";
  EXPECT_EQ(skip_sql_leading_trivia(trivia, 0, trivia.size()), trivia.size() - 1);
  EXPECT_EQ(skip_sql_leading_trivia(trivia, 0, 6), 6u);
  EXPECT_EQ(skip_sql_leading_trivia("-- open", 0, 7), 7u);
}

// On MySQL the bodies of executable comments run: they are statements of
// their own, cut where their ";" stands, and each statement passes only as
// what both the server's readings allow.
TEST(SqlScript, MysqlReadingRunsExecutableCommentBodies) {
  const struct {
    const char* sql;
    std::vector<std::string> masked;
    std::vector<std::string> run;
    std::vector<DbSqlClassification> run_classes;
  } cases[] = {
      {"/*!40101 SET NAMES utf8 */;\nSELECT 1;",
       {"SELECT 1;"},
       {"/*!40101 SET NAMES utf8 */;", "SELECT 1;"},
       {{"set", false, false}, {"select", true, false}}},
      {"SELECT 'x' /*! INTO OUTFILE '/tmp/f' */; SELECT 2",
       {"SELECT 'x' /*! INTO OUTFILE '/tmp/f' */;", "SELECT 2"},
       {"SELECT 'x' /*! INTO OUTFILE '/tmp/f' */;", "SELECT 2"},
       {{"select", false, true}, {"select", true, false}}},
      {"DELETE FROM t /*!99999 WHERE id = 1 */",
       {"DELETE FROM t /*!99999 WHERE id = 1 */"},
       {"DELETE FROM t /*!99999 WHERE id = 1 */"},
       {{"delete", false, true}}},
      {"SELECT 1 /*!; DROP TABLE t */",
       {"SELECT 1 /*!; DROP TABLE t */"},
       {"SELECT 1 /*!;", "DROP TABLE t */"},
       {{"select", true, false}, {"drop", false, true}}},
      {"/* SET x = 1 */ SELECT 1", {"SELECT 1"}, {"SELECT 1"}, {{"select", true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string sql = c.sql;
    EXPECT_EQ(statement_texts(sql, prepare_sql_script(sql)), c.masked);
    const DbScriptPlan plan = prepare_sql_script(sql, SqlCommentBodies::Executable);
    EXPECT_EQ(statement_texts(sql, plan), c.run);
    std::vector<DbSqlClassification> classes;
    // Whether rows are fetched is the lexer tests' concern; the cases say the rest.
    for (const auto& statement : plan.statements) {
      const DbSqlClassification& got = statement.classification;
      classes.push_back(DbSqlClassification{got.statement, got.reads_only, got.dangerous});
    }
    EXPECT_EQ(classes, c.run_classes);
  }
}

}  // namespace
}  // namespace qv

// Every driver failure becomes the one AppError of its cause; server errors
// keep the server's message, code, SQLSTATE and position.
#include <gtest/gtest.h>

#include "database/errors.h"
#include "db_test_env.h"
#include "runtime/deadline.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// The AppError of the failure of `sql` on `connection`.
AppError failure_of(DbDriverConnection& connection, const std::string& sql) {
  try {
    execute_statement(connection, sql);
  } catch (const DbError& failure) {
    return map_database_error(failure);
  }
  ADD_FAILURE() << "statement succeeded: " << sql;
  return validation_error("");
}

TEST(DatabaseErrors, PostgresServerErrorsKeepCodeStateAndPosition) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  auto connection = test::open_connection(test::server_settings(DbEngine::Postgres));
  const AppError syntax = failure_of(*connection, "SELECT 1 FROM WHERE");
  EXPECT_EQ(syntax.kind, AppErrorKind::Validation);
  EXPECT_EQ(syntax.message, "syntax error at or near \"WHERE\"");
  EXPECT_EQ(syntax.database_code, "42601");
  EXPECT_EQ(syntax.sql_state, "42601");
  EXPECT_EQ(syntax.statement_position, 15u);
  EXPECT_EQ(syntax.suggestion, std::nullopt);
  // A position inside a function body is not a position in what was sent.
  const AppError inner = failure_of(*connection, "DO $$ BEGIN PERFORM 1 / 0; END $$");
  EXPECT_EQ(inner.database_code, "22012");
  EXPECT_EQ(inner.statement_position, std::nullopt);
}

TEST(DatabaseErrors, MysqlAndSqliteServerErrors) {
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  DbConnectSettings wrong = test::server_settings(DbEngine::Mysql);
  wrong.password = SecretString("wrong");
  try {
    test::open_connection(wrong);
    ADD_FAILURE() << "a wrong password was taken";
  } catch (const DbError& failure) {
    const AppError error = map_database_error(failure);
    EXPECT_EQ(error.database_code, "1045");
    EXPECT_EQ(error.sql_state, "28000");
    EXPECT_EQ(error.statement_position, std::nullopt);
    EXPECT_NE(error.message.find("Access denied"), std::string::npos);
  }

  test::TempDir dir;
  test::write_file(dir / "x.db", "");
  auto sqlite = test::open_connection(test::sqlite_settings((dir / "x.db").string()));
  execute_statement(*sqlite, "CREATE TABLE t (id INTEGER UNIQUE)");
  execute_statement(*sqlite, "INSERT INTO t VALUES (1)");
  const AppError constraint = failure_of(*sqlite, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(constraint.database_code, "2067");  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_EQ(constraint.sql_state, std::nullopt);
  EXPECT_EQ(constraint.statement_position, std::nullopt);
}

TEST(DatabaseErrors, TransportFailuresHaveTheirOwnTexts) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  QV_REQUIRE_SERVICE("QV_TEST_CA_FILE");
  // Nothing listens on port 1: refused, and worth another attempt.
  DbConnectSettings refused = test::server_settings(DbEngine::Postgres);
  refused.port = 1;
  try {
    test::open_connection(refused);
    ADD_FAILURE() << "connected to port 1";
  } catch (const DbError& failure) {
    EXPECT_EQ(failure.cause, DbErrorCase::Io);
    EXPECT_TRUE(failure.retry_connect);
    EXPECT_EQ(map_database_error(failure).message,
              "Não foi possível alcançar o servidor de banco. Verifique host, porta e rede.");
  }
  try {
    test::open_connection(test::server_settings(DbEngine::Postgres, false, DbTlsMode::Require));
    ADD_FAILURE() << "require took a plain server";
  } catch (const DbError& failure) {
    EXPECT_EQ(map_database_error(failure).message,
              "A conexão TLS falhou. Verifique o modo TLS, o certificado CA e o hostname do servidor.");
  }
}

TEST(DatabaseErrors, FixedMappings) {
  const struct {
    DbErrorCase cause;
    AppErrorKind kind;
    const char* message;
  } cases[] = {
      {DbErrorCase::Configuration, AppErrorKind::Validation,
       "A configuração da conexão é inválida. Revise o modo TLS e os arquivos de certificado."},
      {DbErrorCase::RowNotFound, AppErrorKind::NotFound, "\"registro\" não foi encontrado."},
      {DbErrorCase::PoolTimedOut, AppErrorKind::Timeout, "O servidor não respondeu a tempo."},
      {DbErrorCase::PoolClosed, AppErrorKind::Validation, "Não foi possível concluir a operação no banco de dados."},
      {DbErrorCase::Other, AppErrorKind::Validation, "Não foi possível concluir a operação no banco de dados."},
  };
  for (const auto& c : cases) {
    const AppError error = map_database_error(DbError(c.cause, "driver's own words, never shown"));
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.suggestion.has_value(), c.cause == DbErrorCase::PoolTimedOut);
    EXPECT_EQ(error.database_code, std::nullopt);
  }
}

}  // namespace
}  // namespace qv

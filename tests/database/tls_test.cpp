// TLS modes mean the same on PostgreSQL and MariaDB, and nothing from the
// environment or the home folder changes what a profile connects to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "database/driver.h"
#include "database/errors.h"
#include "db_test_env.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// Whether the connection's session travels over TLS, as the server says.
bool tls_in_use(DbDriverConnection& connection) {
  if (connection.engine() == DbEngine::Postgres) {
    return query_first_text(connection, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()") == "t";
  }
  auto rows = connection.query_text("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  bool ciphered = false;
  while (rows->next()) ciphered = !rows->get_text(1).value_or("").empty();
  return ciphered;
}

enum class Outcome { Plain, Tls, TlsFailure, ConfigurationError };

struct TlsCase {
  const char* name;
  bool tls_server;
  DbTlsMode mode;
  const char* ca;  // "ca", "other", "missing" or none
  const char* host;
  Outcome outcome;
};

const TlsCase kTlsCases[] = {
    {"prefer_against_plain_server_is_plain", false, DbTlsMode::Prefer, nullptr, "127.0.0.1", Outcome::Plain},
    {"require_against_plain_server_fails", false, DbTlsMode::Require, nullptr, "127.0.0.1", Outcome::TlsFailure},
    {"verify_ca_against_plain_server_fails", false, DbTlsMode::VerifyCa, "ca", "127.0.0.1", Outcome::TlsFailure},
    {"disable_is_plain", true, DbTlsMode::Disable, nullptr, "127.0.0.1", Outcome::Plain},
    {"prefer_uses_tls_when_offered", true, DbTlsMode::Prefer, nullptr, "127.0.0.1", Outcome::Tls},
    {"prefer_with_a_wrong_ca_fails_rather_than_going_plain", true, DbTlsMode::Prefer, "other", "127.0.0.1",
     Outcome::TlsFailure},
    {"require_checks_nothing_without_ca", true, DbTlsMode::Require, nullptr, "127.0.0.1", Outcome::Tls},
    {"require_checks_the_chain_with_a_ca", true, DbTlsMode::Require, "other", "127.0.0.1", Outcome::TlsFailure},
    {"verify_ca_passes_through_the_address", true, DbTlsMode::VerifyCa, "ca", "127.0.0.1", Outcome::Tls},
    {"verify_ca_without_ca_uses_system_roots", true, DbTlsMode::VerifyCa, nullptr, "127.0.0.1",
     Outcome::TlsFailure},
    {"verify_ca_with_another_ca_fails", true, DbTlsMode::VerifyCa, "other", "127.0.0.1", Outcome::TlsFailure},
    {"verify_full_passes_by_name", true, DbTlsMode::VerifyFull, "ca", "localhost", Outcome::Tls},
    {"verify_full_fails_by_address", true, DbTlsMode::VerifyFull, "ca", "127.0.0.1", Outcome::TlsFailure},
    {"missing_ca_file_is_a_configuration_error", true, DbTlsMode::VerifyCa, "missing", "127.0.0.1",
     Outcome::ConfigurationError},
};

TEST(DatabaseTls, ModesMeanTheSameOnBothEngines) {
  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql}) {
    QV_REQUIRE_ENGINE(engine);
    QV_REQUIRE_SERVICE("QV_TEST_CA_FILE");
    for (const TlsCase& c : kTlsCases) {
      SCOPED_TRACE(std::string(engine == DbEngine::Postgres ? "postgres: " : "mysql: ") + c.name);
      std::optional<std::string> ca;
      if (c.ca) {
        const std::string which = c.ca;
        ca = which == "ca"      ? *test::service_env("QV_TEST_CA_FILE")
             : which == "other" ? *test::service_env("QV_TEST_OTHER_CA_FILE")
                                : std::string("/nonexistent/ca.crt");
      }
      DbConnectSettings settings = test::server_settings(engine, c.tls_server, c.mode, ca);
      settings.host = c.host;
      try {
        auto connection = test::open_connection(settings);
        ASSERT_TRUE(c.outcome == Outcome::Plain || c.outcome == Outcome::Tls) << "connected";
        EXPECT_EQ(tls_in_use(*connection), c.outcome == Outcome::Tls);
      } catch (const DbError& failure) {
        const DbErrorCase expected =
            c.outcome == Outcome::ConfigurationError ? DbErrorCase::Configuration : DbErrorCase::Tls;
        EXPECT_EQ(failure.cause, expected) << failure.detail;
        EXPECT_TRUE(c.outcome == Outcome::TlsFailure || c.outcome == Outcome::ConfigurationError) << failure.detail;
      }
    }
  }
}

// Sets environment variables for the scope of one test and puts back what
// was there.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* previous = std::getenv(name.c_str());
    saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DatabaseTls, EnvironmentAndHomeFolderNeverChangeAProfile) {
  QV_REQUIRE_ENGINE(DbEngine::Postgres);
  QV_REQUIRE_ENGINE(DbEngine::Mysql);
  QV_REQUIRE_SERVICE("QV_TEST_CA_FILE");
  test::TempDir home;
  const std::string other_ca = *test::service_env("QV_TEST_OTHER_CA_FILE");
  std::filesystem::create_directories(home / ".postgresql");
  std::filesystem::copy_file(other_ca, home / ".postgresql" / "root.crt");
  test::write_file(home / ".pgpass", "*:*:*:*:wrong\n");
  std::filesystem::permissions(home / ".pgpass", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  test::write_file(home / ".my.cnf", "[client]\npassword=wrong\nport=1\n");

  ScopedEnvironment environment;
  environment.set("HOME", home.path().string());
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PGSSLMODE", "verify-full"}, {"PGSSLROOTCERT", other_ca}, {"PGPASSWORD", "wrong"},
           {"PGUSER", "nobody"}, {"PGDATABASE", "nowhere"}, {"PGHOST", "192.0.2.1"}, {"PGPORT", "1"},
           {"PGOPTIONS", "-c default_transaction_read_only=on"}, {"PGGSSENCMODE", "require"},
           {"PGTARGETSESSIONATTRS", "read-only"}, {"PGCONNECT_TIMEOUT", "1"},
           {"MYSQL_PWD", "wrong"}, {"MYSQL_TCP_PORT", "1"}, {"MYSQL_HOST", "192.0.2.1"}}) {
    environment.set(name, value);
  }

  for (const DbEngine engine : {DbEngine::Postgres, DbEngine::Mysql}) {
    SCOPED_TRACE(engine == DbEngine::Postgres ? "postgres" : "mysql");
    // require without a CA file verifies nothing, whatever root.crt says.
    auto tls = test::open_connection(test::server_settings(engine, true, DbTlsMode::Require));
    EXPECT_TRUE(tls_in_use(*tls));
    auto plain = test::open_connection(test::server_settings(engine, false, DbTlsMode::Disable));
    EXPECT_FALSE(tls_in_use(*plain));
    EXPECT_EQ(query_first_text(*plain, engine == DbEngine::Postgres ? "SELECT current_user" : "SELECT CURRENT_USER()")
                  .value_or("")
                  .substr(0, 6),
              "qvtest");
    // A profile without a password is not given one from anywhere else.
    DbConnectSettings no_password = test::server_settings(engine);
    no_password.password.reset();
    EXPECT_THROW(test::open_connection(no_password), DbError);
  }
  auto plain = test::open_connection(test::server_settings(DbEngine::Postgres));
  EXPECT_EQ(query_first_text(*plain, "SHOW default_transaction_read_only"), "off");
}

}  // namespace
}  // namespace qv

#include <gtest/gtest.h>

#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "logging/log.h"
#include "profiles/profile.h"
#include "ssh/auth.h"
#include "ssh/connection.h"
#include "ssh_test_env.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// A credential store that fails every read and counts the reads.
class FailingStore : public CredentialStore {
 public:
  std::optional<SecretString> read(const CredentialEntry&) override {
    ++reads;
    throw CredentialStoreFailure("coleção bloqueada");
  }
  void write(const CredentialEntry&, const SecretString&) override {}
  void remove(const CredentialEntry&) override {}
  int reads = 0;
};

class SshAuthentication : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    server_ = test::ssh_test_server();
    profile_.id = "6b0f7a52-3f0e-4a55-9d55-2f4a4cdbd1a0";
    profile_.username = server_.user;
  }

  void secret(ProfileSecretKind kind, const std::string& value) {
    set_profile_secret(store_, profile_.id, kind, SecretString(value));
  }

  // Authenticates a fresh session; none on success, else the error.
  std::optional<AppError> attempt(CredentialStore& store, const SshAuthOptions& options = {},
                                  SshAuthReport* report = nullptr) {
    auto session = test::handshaken_session(server_.port);
    try {
      authenticate_ssh_session(*session, profile_, store, options, report);
      return std::nullopt;
    } catch (const AppError& error) {
      return error;
    }
  }
  std::optional<AppError> attempt() { return attempt(store_); }

  test::SshTestServer server_;
  Profile profile_;
  InMemoryCredentialStore store_;
};

TEST_F(SshAuthentication, Password) {
  log::Capture capture;
  // No authMethod means password.
  EXPECT_EQ(attempt(), validation_error("Senha não configurada para este perfil."));
  secret(ProfileSecretKind::Password, "errada");
  EXPECT_EQ(attempt(), auth_failed_error());
  // A stored empty password is sent like any other; only a missing one is refused.
  secret(ProfileSecretKind::Password, "");
  EXPECT_EQ(attempt(), auth_failed_error());
  secret(ProfileSecretKind::Password, server_.password);
  EXPECT_EQ(attempt(), std::nullopt);
  profile_.auth_method = AuthMethod::Password;
  EXPECT_EQ(attempt(), std::nullopt);
  for (const auto& record : capture.records()) EXPECT_EQ(record.text().find(server_.password), std::string::npos);
}

TEST_F(SshAuthentication, MissingUserIsRefusedBeforeAnySecretIsRead) {
  FailingStore failing;
  for (const auto method : {AuthMethod::Password, AuthMethod::PrivateKey, AuthMethod::SshAgent}) {
    for (const std::optional<std::string>& user : {std::optional<std::string>(), std::optional<std::string>("")}) {
      profile_.auth_method = method;
      profile_.username = user;
      EXPECT_EQ(attempt(failing, SshAuthOptions{"/nonexistent"}), validation_error("Perfil sem usuário configurado."));
    }
  }
  EXPECT_EQ(failing.reads, 0);
}

TEST_F(SshAuthentication, EveryKeyFormatLogsIn) {
  profile_.auth_method = AuthMethod::PrivateKey;
  for (const char* file : {"openssh_ed25519", "openssh_ed25519_enc", "rsa_pkcs8.pem", "rsa_pkcs8_enc.pem",
                           "rsa_pkcs1.pem", "rsa_pkcs1_enc.pem", "ec_sec1.pem", "ppk2_rsa.ppk", "ppk2_rsa_enc.ppk",
                           "ppk3_ed25519.ppk", "ppk3_ed25519_enc.ppk", "ppk3_ecdsa384_enc.ppk"}) {
    SCOPED_TRACE(file);
    profile_.private_key_path = (server_.keys / file).string();
    // The passphrase is there for every key; a plain key ignores it.
    secret(ProfileSecretKind::Passphrase, server_.passphrase);
    EXPECT_EQ(attempt(), std::nullopt);
  }
}

TEST_F(SshAuthentication, KeyFailures) {
  log::Capture capture;
  profile_.auth_method = AuthMethod::PrivateKey;
  EXPECT_EQ(attempt(), validation_error("Chave privada não configurada para este perfil."));
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> passphrase;
    AppError expected;
  };
  const std::vector<Case> cases = {
      {"sem arquivo", (server_.keys / "missing").string(), std::nullopt, invalid_private_key_error()},
      {"sem arquivo, com passphrase", (server_.keys / "missing").string(), "x", invalid_passphrase_error()},
      {"caminho vazio", "", std::nullopt, invalid_private_key_error()},
      {"pasta", server_.keys.string(), std::nullopt, invalid_private_key_error()},
      {"cifrada sem passphrase", (server_.keys / "openssh_ed25519_enc").string(), std::nullopt,
       invalid_private_key_error()},
      {"passphrase errada", (server_.keys / "rsa_pkcs1_enc.pem").string(), "errada", invalid_passphrase_error()},
      {"passphrase vazia", (server_.keys / "ppk3_ed25519_enc.ppk").string(), "", invalid_passphrase_error()},
      {"chave recusada", (server_.keys / "unauthorized_ed25519").string(), std::nullopt, auth_failed_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delete_profile_secret(store_, profile_.id, ProfileSecretKind::Passphrase);
    if (c.passphrase) secret(ProfileSecretKind::Passphrase, *c.passphrase);
    profile_.private_key_path = c.path;
    EXPECT_EQ(attempt(), c.expected);
  }
  // A failing credential store stops even a plain key.
  FailingStore failing;
  profile_.private_key_path = (server_.keys / "openssh_ed25519").string();
  const auto error = attempt(failing);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, AppErrorKind::CredentialStore);
  for (const auto& record : capture.records()) EXPECT_EQ(record.text().find("errada"), std::string::npos);
}

TEST_F(SshAuthentication, AgentAvailabilityAndIdentities) {
  profile_.auth_method = AuthMethod::SshAgent;
  EXPECT_EQ(attempt(store_, SshAuthOptions{"/nonexistent/agent.sock"}),
            validation_error("O agente OpenSSH do Windows não está disponível. Inicie o serviço ssh-agent e carregue "
                             "uma chave."));
  test::TestAgent agent;
  EXPECT_EQ(attempt(store_, SshAuthOptions{agent.socket()}),
            validation_error("O agente OpenSSH não possui identidades carregadas."));
}

TEST_F(SshAuthentication, AgentOffersAtMost32IdentitiesOneByOne) {
  profile_.auth_method = AuthMethod::SshAgent;
  test::TempDir dir;
  const auto rejected = test::generate_keys(dir.path(), 40);
  {
    test::TestAgent agent;
    agent.add(rejected);
    SshAuthReport report;
    EXPECT_EQ(attempt(store_, SshAuthOptions{agent.socket()}, &report), auth_failed_error());
    EXPECT_EQ(report.agent_attempts, 32u);
  }
  {
    // The second identity is accepted: no third attempt.
    test::TestAgent agent;
    agent.add({rejected[0], server_.keys / "openssh_ed25519", rejected[1]});
    SshAuthReport report;
    EXPECT_EQ(attempt(store_, SshAuthOptions{agent.socket()}, &report), std::nullopt);
    EXPECT_EQ(report.agent_attempts, 2u);
  }
}

TEST_F(SshAuthentication, AgentThatRefusesToSignStopsTheAuthentication) {
  profile_.auth_method = AuthMethod::SshAgent;
  test::TestAgent agent;
  // The server accepts this key, but the agent wants a confirmation nobody
  // can give; the identity after it is never tried.
  agent.add({server_.keys / "openssh_ed25519"}, true);
  agent.add({server_.keys / "ec_sec1.pem"});
  SshAuthReport report;
  EXPECT_EQ(attempt(store_, SshAuthOptions{agent.socket()}, &report),
            validation_error("O agente OpenSSH falhou ao assinar a autenticação."));
  EXPECT_EQ(report.agent_attempts, 1u);
}

}  // namespace
}  // namespace qv

// The credential layer over the in-memory backend and a backend that fails on
// demand: entry names, limits, failure mapping and secret transactions.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "logging/log.h"

namespace qv {
namespace {

// In memory, but any call whose account is in `failing` fails.
class FailingStore : public InMemoryCredentialStore {
 public:
  std::set<std::string, std::less<>> failing_reads, failing_writes, failing_removes;
  int writes = 0;

  std::optional<SecretString> read(const CredentialEntry& entry) override {
    if (failing_reads.contains(entry.account)) throw CredentialStoreFailure("leitura recusada");
    return InMemoryCredentialStore::read(entry);
  }
  void write(const CredentialEntry& entry, const SecretString& secret) override {
    ++writes;
    if (failing_writes.contains(entry.account)) throw CredentialStoreFailure("gravação recusada");
    InMemoryCredentialStore::write(entry, secret);
  }
  void remove(const CredentialEntry& entry) override {
    if (failing_removes.contains(entry.account)) throw CredentialStoreFailure("exclusão recusada");
    InMemoryCredentialStore::remove(entry);
  }
};

void expect_credential_store_error(const std::function<void()>& action) {
  try {
    action();
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::CredentialStore);
    EXPECT_EQ(error.message, "Não foi possível acessar as credenciais no Gerenciador de Credenciais do Windows.");
    EXPECT_EQ(error.suggestion, "Verifique as permissões do Windows para o Gerenciador de Credenciais.");
  }
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CredentialEntries, ProfileSecretsAreNamedByIdAndKind) {
  const CredentialEntry entry = profile_secret_entry("1234", ProfileSecretKind::DatabasePassword);
  EXPECT_EQ(entry.account, "1234:database_password");
  EXPECT_EQ(entry.target_name, "1234:database_password.com.quorvalent.app");
  EXPECT_EQ(profile_secret_entry("1234", ProfileSecretKind::Passphrase).account, "1234:passphrase");
  EXPECT_EQ(profile_secret_entry("1234", ProfileSecretKind::AwsSecretKey).account, "1234:aws_secret_key");
  EXPECT_EQ(profile_secret_entry("1234", ProfileSecretKind::Password).account, "1234:password");
}

TEST(CredentialSecrets, MissingEntriesAreNotFailures) {
  InMemoryCredentialStore store;
  EXPECT_FALSE(get_secret(store, "nunca-gravada"));
  EXPECT_NO_THROW(delete_secret(store, "nunca-gravada"));

  set_profile_secret(store, "p1", ProfileSecretKind::Passphrase, SecretString("frase"));
  set_profile_secret(store, "p2", ProfileSecretKind::Password, SecretString("outra"));
  EXPECT_NO_THROW(delete_profile_secrets(store, "p1"));
  EXPECT_FALSE(get_profile_secret(store, "p1", ProfileSecretKind::Passphrase));
  EXPECT_EQ(*get_profile_secret(store, "p2", ProfileSecretKind::Password), "outra");
}

TEST(CredentialSecrets, EmptySecretIsAValue) {
  InMemoryCredentialStore store;
  set_secret(store, "conta", SecretString(""));
  const auto read = get_secret(store, "conta");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

TEST(CredentialSecrets, LimitsAreCheckedBeforeTheStoreIsCalled) {
  struct Case {
    const char* what;
    std::string account;
    std::string secret;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"1280 BMP characters", "a", repeat("ç", 1280), true},
      {"1281 BMP characters", "a", repeat("ç", 1281), false},
      {"700 characters beyond the BMP", "a", repeat("😀", 700), false},
      {"640 characters beyond the BMP", "a", repeat("😀", 640), true},
      {"account of 513 bytes", std::string(513, 'x'), "s", true},
      {"account of 514 bytes", std::string(514, 'x'), "s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingStore store;
    if (c.fits) {
      set_secret(store, c.account, SecretString(c.secret));
      EXPECT_EQ(*get_secret(store, c.account), c.secret);
    } else {
      expect_credential_store_error([&] { set_secret(store, c.account, SecretString(c.secret)); });
      EXPECT_EQ(store.writes, 0);
    }
  }
  InMemoryCredentialStore store;
  expect_credential_store_error([&] { get_secret(store, std::string(514, 'x')); });
  expect_credential_store_error([&] { delete_secret(store, std::string(514, 'x')); });
}

TEST(CredentialSecrets, BackendFailuresAreLoggedWithoutTheSecret) {
  log::Capture capture;
  FailingStore store;
  store.failing_writes.insert("conta");
  store.failing_reads.insert("conta");
  store.failing_removes.insert("conta");
  expect_credential_store_error([&] { set_secret(store, "conta", SecretString("segredo-vazado")); });
  expect_credential_store_error([&] { get_secret(store, "conta"); });
  expect_credential_store_error([&] { delete_secret(store, "conta"); });
  const auto records = capture.with_message("erro no gerenciador de credenciais");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(*records[0].field("error"), "gravação recusada");
  for (const log::Record& record : capture.records()) {
    EXPECT_EQ(record.text().find("segredo-vazado"), std::string::npos) << record.text();
  }
}

TEST(CredentialSecrets, DeletingAllKindsStopsAtTheFirstFailure) {
  FailingStore store;
  for (const ProfileSecretKind kind : kProfileSecretKinds) set_profile_secret(store, "p", kind, SecretString("s"));
  store.failing_removes.insert("p:passphrase");
  expect_credential_store_error([&] { delete_profile_secrets(store, "p"); });
  EXPECT_FALSE(get_profile_secret(store, "p", ProfileSecretKind::Password));
  EXPECT_TRUE(get_profile_secret(store, "p", ProfileSecretKind::AwsSecretKey));
  EXPECT_TRUE(get_profile_secret(store, "p", ProfileSecretKind::DatabasePassword));
}

TEST(SecretTransactions, RollbackRestoresTheValuesFromBeforeTheFirstChange) {
  InMemoryCredentialStore store;
  set_secret(store, "A", SecretString("primeiro"));
  set_secret(store, "C", SecretString("fica"));
  {
    SecretTransaction transaction(store);
    transaction.set("A", SecretString("segundo"));
    transaction.set("B", SecretString("novo"));
    transaction.set("A", SecretString("terceiro"));
    transaction.remove("C");
    EXPECT_EQ(*get_secret(store, "A"), "terceiro");
    // The store file could not be saved: no commit.
  }
  EXPECT_EQ(*get_secret(store, "A"), "primeiro");
  EXPECT_FALSE(get_secret(store, "B"));
  EXPECT_EQ(*get_secret(store, "C"), "fica");
}

TEST(SecretTransactions, CommitKeepsTheChanges) {
  InMemoryCredentialStore store;
  set_secret(store, "A", SecretString("antigo"));
  {
    SecretTransaction transaction(store);
    transaction.set("A", SecretString("novo"));
    transaction.remove("B");
    transaction.commit();
    EXPECT_FALSE(transaction.needs_journal("C"));
  }
  EXPECT_EQ(*get_secret(store, "A"), "novo");
}

TEST(SecretTransactions, AFailedRestoreIsLoggedAndTheOthersStillRun) {
  log::Capture capture;
  FailingStore store;
  set_secret(store, "A", SecretString("a0"));
  set_secret(store, "B", SecretString("b0"));
  {
    SecretTransaction transaction(store);
    transaction.set("A", SecretString("a1"));
    transaction.set("B", SecretString("b1"));
    store.failing_writes.insert("A");
  }
  EXPECT_EQ(*get_secret(store, "A"), "a1");
  EXPECT_EQ(*get_secret(store, "B"), "b0");
  const auto failures = capture.with_message("falha ao reverter segredo após erro de persistência");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(*failures[0].field("account"), "A");
  for (const log::Record& record : capture.records()) {
    EXPECT_EQ(record.text().find("a0"), std::string::npos) << record.text();
  }
}

TEST(SecretTransactions, AJournalReadThatFailsWritesNothing) {
  FailingStore store;
  store.failing_reads.insert("A");
  SecretTransaction transaction(store);
  expect_credential_store_error([&] { transaction.set("A", SecretString("x")); });
  expect_credential_store_error([&] { transaction.remove("A"); });
  EXPECT_EQ(store.writes, 0);
  EXPECT_TRUE(transaction.needs_journal("A"));
}

// A transaction handed to work on other threads keeps journaling there, and
// two transactions open at once on one thread keep their journals apart.
TEST(SecretTransactions, JournalFollowsTheTransactionAcrossThreads) {
  InMemoryCredentialStore store;
  set_secret(store, "A", SecretString("a0"));
  set_secret(store, "B", SecretString("b0"));
  {
    SecretTransaction first(store);
    SecretTransaction second(store);
    std::thread([&] { first.set("A", SecretString("a1")); }).join();
    std::thread([&] { second.set("B", SecretString("b1")); }).join();
    EXPECT_FALSE(first.needs_journal("A"));
    EXPECT_TRUE(first.needs_journal("B"));
    EXPECT_FALSE(second.needs_journal("B"));
    first.commit();
  }
  EXPECT_EQ(*get_secret(store, "A"), "a1");
  EXPECT_EQ(*get_secret(store, "B"), "b0");
}

TEST(SecretString, WipesTheBuffersItLeavesBehind) {
  std::string text = "senha-que-some";
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  wipe_string(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), buffer);  // the same buffer, still owned
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0');

  SecretString small("curta");  // fits the small-string buffer
  SecretString moved(std::move(small));
  EXPECT_EQ(moved, "curta");
  EXPECT_TRUE(small.empty());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(small.data()[i], '\0');
}

}  // namespace
}  // namespace qv

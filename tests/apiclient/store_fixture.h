// A store in a temporary data folder over a credential store in memory that
// can be told to fail, with small builders for the records the tests use.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apiclient/data.h"
#include "apiclient/secrets.h"
#include "apiclient/store.h"
#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "support/temp_dir.h"

namespace qv::test {

class FaultyCredentialStore : public InMemoryCredentialStore {
 public:
  enum class Op { Read, Write, Remove };
  // The calls for which it answers true fail as the store itself would.
  std::function<bool(Op op, std::string_view account)> fails;
  // Every call so far, reads included.
  int calls = 0;

  // Fails the n-th call from now (1 is the next call) and only that one.
  void fail_call(int n) {
    const int target = calls + n;
    fails = [this, target](Op, std::string_view) { return calls == target; };
  }

  std::optional<SecretString> read(const CredentialEntry& entry) override {
    check(Op::Read, entry);
    return InMemoryCredentialStore::read(entry);
  }
  void write(const CredentialEntry& entry, const SecretString& secret) override {
    check(Op::Write, entry);
    InMemoryCredentialStore::write(entry, secret);
  }
  void remove(const CredentialEntry& entry) override {
    check(Op::Remove, entry);
    InMemoryCredentialStore::remove(entry);
  }

  // The value under an account, read without counting.
  std::optional<std::string> value(const std::string& account) {
    const auto held = InMemoryCredentialStore::read(credential_entry(account));
    if (!held) return std::nullopt;
    return std::string(held->view());
  }
  void put(const std::string& account, const std::string& secret) {
    InMemoryCredentialStore::write(credential_entry(account), SecretString(secret));
  }

 private:
  void check(Op op, const CredentialEntry& entry) {
    ++calls;
    if (fails && fails(op, entry.account)) throw CredentialStoreFailure("falha simulada");
  }
};

class StoreFixture : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "api_client.json"; }
  std::filesystem::path bodies() const { return dir_.path() / "api-history-bodies"; }

  ApiClientStore& load() {
    store_ = load_api_client_store(dir_.path(), credentials_);
    return *store_;
  }

  // The document as the file holds it now.
  ApiClientData on_disk() const { return deserialize_api_client_data(read_file(file())); }
  ApiClientData in_memory() { return store_->with([](const ApiClientData& data) { return data; }); }

  void write_document(const ApiClientData& data) { write_file(file(), serialize_api_client_data(data)); }

  // The AppError `body` throws; a failure when it throws none.
  template <class F>
  static AppError refusal(F&& body) {
    try {
      body();
    } catch (const AppError& error) {
      return error;
    }
    ADD_FAILURE() << "no AppError was thrown";
    return AppError(AppErrorKind::Internal, "no AppError was thrown");
  }

  TempDir dir_;
  std::shared_ptr<FaultyCredentialStore> credentials_ = std::make_shared<FaultyCredentialStore>();
  std::shared_ptr<ApiClientStore> store_;
};

inline AuthConfig bearer(std::string token) { return AuthConfig{AuthConfig::Bearer{std::move(token)}}; }
inline AuthConfig basic(std::string user, std::string password) {
  return AuthConfig{AuthConfig::Basic{std::move(user), std::move(password)}};
}

inline ApiVariable variable(std::string id, std::string key, std::string value, bool secret) {
  return ApiVariable{std::move(id), std::move(key), std::move(value), secret, std::nullopt};
}

inline ApiRequestInput request_input(std::string collection_id, std::string name = "Login") {
  ApiRequestInput input;
  input.collection_id = std::move(collection_id);
  input.name = std::move(name);
  input.method = "GET";
  input.url = "https://api.example.test/login";
  return input;
}

}  // namespace qv::test

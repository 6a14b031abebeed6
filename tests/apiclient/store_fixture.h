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
#include "support/app_errors.h"
#include "support/faulty_credential_store.h"
#include "support/temp_dir.h"

namespace qv::test {

class StoreFixture : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "api_client.json"; }
  std::filesystem::path bodies() const { return dir_.path() / "api-history-bodies"; }

  ApiClientStore& load() {
    store_ = load_api_client_store(dir_.path(), credentials_);
    return *store_;
  }

  // The document as the files hold it now: the store file with its journal.
  ApiClientData on_disk() const { return read_api_client_files(dir_.path()); }
  ApiClientData in_memory() { return store_->with([](const ApiClientData& data) { return data; }); }

  void write_document(const ApiClientData& data) { write_file(file(), serialize_api_client_data(data)); }
  // Saves the store whole, as any change outside the history does: the
  // journal is folded in and the bodies it held get their files.
  void save_whole() { store_->with([&](ApiClientData& data) { save_api_client_store(*store_, data); }); }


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

// The entry a test numbers `i`, with every field fixed.
inline HistoryEntry numbered_entry(int i) {
  HistoryEntry e;
  e.id = "entry-" + std::to_string(i);
  e.name = "Pedido";
  e.method = "GET";
  e.url = "https://api.example.test/" + std::to_string(i);
  e.executed_at = "2026-01-01T00:00:00+00:00";
  return e;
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

// Builders for the records the request-execution tests put together, and a
// credential store in memory that holds their secrets.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/model.h"
#include "apiclient/secrets.h"
#include "apiclient/store.h"
#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "support/app_errors.h"

namespace qv::test {

inline ApiVariable variable(std::string id, std::string key, std::string value, bool secret = false) {
  return ApiVariable{std::move(id), std::move(key), std::move(value), secret, std::nullopt};
}

inline KeyValueItem row(std::string key, std::string value, bool enabled = true) {
  return KeyValueItem{"", std::move(key), std::move(value), enabled, std::nullopt};
}

inline ApiRequest api_request(std::string method, std::string url) {
  ApiRequest request;
  request.id = "req";
  request.collection_id = "col";
  request.method = std::move(method);
  request.url = std::move(url);
  request.auth = AuthConfig{AuthConfig::Inherit{}};
  return request;
}

inline ApiRequestContext api_context() {
  ApiRequestContext context;
  context.collection.id = "col";
  context.collection.auth = AuthConfig{AuthConfig::None{}};
  return context;
}

struct SecretsInMemory {
  std::shared_ptr<InMemoryCredentialStore> store = std::make_shared<InMemoryCredentialStore>();
  void put(const std::string& account, const std::string& value) {
    set_secret(*store, account, SecretString(value));
  }
};

}  // namespace qv::test

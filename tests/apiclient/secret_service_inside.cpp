// The API client store against the real Secret Service. secret_service_test
// runs this program inside a private session bus and keyring; run on its own
// it would touch the user's keyring, so it is no test of its own.
#include <gtest/gtest.h>

#include "apiclient/data.h"
#include "apiclient/records.h"
#include "apiclient/store.h"
#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "runtime/process.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"
#include "text/uuid.h"

namespace qv {
namespace {

TEST(ApiStoreSecretServiceInside, SecretsLiveInTheKeyringOnly) {
  const auto credentials = make_secret_service_credential_store();
  test::TempDir dir;
  const std::string request_id = text::new_uuid_v4();
  const std::string account = "apiclient-auth:" + request_id + ":bearer_token";

  // A file from before secrets moved out: the load moves the token.
  ApiClientData data = default_api_client_data();
  ApiCollection collection;
  collection.id = text::new_uuid_v4();
  data.collections.push_back(collection);
  ApiRequest request;
  request.id = request_id;
  request.collection_id = collection.id;
  request.name = "Login";
  request.method = "GET";
  request.auth.value = AuthConfig::Bearer{"token-do-arquivo"};
  data.requests.push_back(request);
  test::write_file(dir / "api_client.json", serialize_api_client_data(data));

  auto store = load_api_client_store(dir.path(), credentials);
  EXPECT_EQ(test::secret_tool_lookup(account), "token-do-arquivo");
  EXPECT_EQ(test::read_file(dir / "api_client.json").find("token-do-arquivo"), std::string::npos);

  ApiRequestInput input = request;
  input.auth.value = AuthConfig::Bearer{"token-novo"};
  EXPECT_EQ(update_api_request(*store, request_id, input).auth, AuthConfig{AuthConfig::Bearer{""}});
  EXPECT_EQ(test::secret_tool_lookup(account), "token-novo");

  delete_api_request(*store, request_id);
  EXPECT_EQ(test::secret_tool_lookup(account), "");
}

}  // namespace
}  // namespace qv

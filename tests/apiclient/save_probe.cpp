// Runs one failing store update in its own process, so that a test can run
// it as an unprivileged user for whom the data folder is read-only. Prints
// one JSON object: the update's error kind, whether memory still equals the
// file, the credential store's value afterwards, and whether the lock still
// serves the next call.
//   api_save_probe <data dir> <request id>
#include <cstdio>

#include "apiclient/data.h"
#include "apiclient/records.h"
#include "apiclient/store.h"
#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  using namespace qv;
  if (argc != 3) return 2;
  const std::filesystem::path data_dir = argv[1];
  const std::string request_id = argv[2];
  const std::string account = "apiclient-auth:" + request_id + ":bearer_token";
  auto credentials = std::make_shared<InMemoryCredentialStore>();
  set_secret(*credentials, account, SecretString("first"));

  Json report = Json::object();
  try {
    auto store = load_api_client_store(data_dir, credentials);
    ApiRequestInput input = store->with([&](const ApiClientData& data) { return data.requests.at(0); });
    input.name = "Renamed";
    input.auth.value = AuthConfig::Bearer{"second"};
    try {
      update_api_request(*store, request_id, input);
      report["error"] = nullptr;
    } catch (const AppError& error) {
      report["error"] = std::string(wire_name(error.kind));
    }
    const ApiClientData memory = store->with([](const ApiClientData& data) { return data; });
    report["memoryEqualsFile"] =
        memory == deserialize_api_client_data(test::read_file(data_dir / kApiClientFile));
    report["secret"] = std::string(get_secret(*credentials, account)->view());
    report["nextCallWorks"] = snapshot_api_client_store(*store).requests.size() == 1;
  } catch (const std::exception& failure) {
    report["failure"] = failure.what();
  }
  std::puts(report.dump().c_str());
  return 0;
}

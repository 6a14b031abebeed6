// A save refused by the operating system: the update runs in a probe process
// as an unprivileged user whose data folder is read-only to it, since the
// suite itself may run as root, for whom every write is allowed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "apiclient/data.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/parse.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/shell_quote.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "qvlocal";

bool probe_user_exists() {
  if (::geteuid() != 0) return false;
  if (!::getpwnam(kUser)) std::system("useradd -M -r -s /usr/sbin/nologin qvlocal >/dev/null 2>&1");
  return ::getpwnam(kUser) != nullptr;
}

TEST(ApiStoreSavePermission, RefusedSaveLeavesMemoryFileAndSecretsAsTheyWere) {
  if (!probe_user_exists()) {
    if (running_in_ci()) FAIL() << "the unprivileged user " << kUser << " cannot be created";
    GTEST_SKIP() << "needs root to create and switch to the user " << kUser;
  }
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  // The user's own data folder, which it may read but not write.
  const fs::path data_dir = dir / "data";
  fs::create_directory(data_dir);
  const struct passwd* user = ::getpwnam(kUser);
  ASSERT_EQ(::chown(data_dir.c_str(), user->pw_uid, user->pw_gid), 0);
  fs::permissions(data_dir, fs::perms(0555));

  ApiClientData data = default_api_client_data();
  ApiCollection collection;
  collection.id = "col";
  data.collections.push_back(collection);
  ApiRequest request;
  request.id = "req";
  request.collection_id = "col";
  request.name = "Login";
  request.method = "GET";
  request.auth.value = AuthConfig::Bearer{""};
  data.requests.push_back(request);
  data.known_secret_accounts = {"apiclient-auth:req:bearer_token"};
  const std::string bytes = serialize_api_client_data(data);
  write_file(data_dir / "api_client.json", bytes);
  fs::permissions(data_dir / "api_client.json", fs::perms(0644));

  const std::string command = std::string("runuser -u ") + kUser + " -- " + text::shell_quote(QV_API_SAVE_PROBE) +
                              " " + text::shell_quote(data_dir.string()) + " req";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);

  const Json report = json::parse_document(output).value;
  EXPECT_EQ(report.value("error", Json()), "permission_denied") << output;
  EXPECT_EQ(report.value("memoryEqualsFile", false), true) << output;
  EXPECT_EQ(report.value("secret", ""), "first") << output;
  EXPECT_EQ(report.value("nextCallWorks", false), true) << output;
  EXPECT_EQ(read_file(data_dir / "api_client.json"), bytes);
}

}  // namespace
}  // namespace qv::test

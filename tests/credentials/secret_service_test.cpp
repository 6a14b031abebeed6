// The Secret Service backend against a real keyring: this binary runs itself
// again inside a private session bus with a GNOME keyring unlocked by a
// throw-away password in a temporary HOME, so the user's own keyring is never
// touched. The inner tests are disabled in normal runs and only the outer
// test asks for them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "runtime/process.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "text/uuid.h"

namespace qv {
namespace {

bool on_path(const std::string& program) {
  ProcessSpec spec{.program = "/bin/sh", .args = {"-c", "command -v \"$0\" >/dev/null", program}};
  auto output = run_and_capture(spec, std::chrono::seconds(10));
  return output.ok() && output->exit_code == 0;
}

std::string secret_tool_lookup(const std::string& account) {
  ProcessSpec spec{.program = "secret-tool",
                   .args = {"lookup", "service", std::string(kCredentialService), "account", account}};
  auto output = run_and_capture(spec, std::chrono::seconds(20));
  return output.ok() ? output->stdout_bytes : std::string("<secret-tool failed>");
}

TEST(SecretServiceBackend, RoundTripsInAPrivateKeyring) {
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!on_path(program)) {
      if (test::running_in_ci()) FAIL() << "Secret Service missing: " << program << " is not installed";
      GTEST_SKIP() << "Secret Service missing: " << program << " is not installed (scripts/install-deps)";
    }
  }
  test::TempDir home;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const std::string script =
      "printf '%s' \"$QV_TEST_KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
      " && exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter='SecretServiceInside.*'";
  ProcessSpec spec{
      .program = "dbus-run-session",
      .args = {"--", "/bin/sh", "-c", script, std::filesystem::read_symlink("/proc/self/exe").string()},
      .extra_env = {{"HOME", home.path().string()},
                    {"XDG_RUNTIME_DIR", (home / "run").string()},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_CONFIG_HOME", (home / "config").string()},
                    {"QV_TEST_KEYRING_PASSWORD", "senha-do-chaveiro-de-teste"}},
      .merge_stderr = true,
  };
  auto output = run_and_capture(spec, std::chrono::seconds(120));
  ASSERT_TRUE(output.ok()) << output.error().io.text;
  EXPECT_EQ(output->exit_code, 0) << output->stdout_bytes;
  EXPECT_NE(output->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << output->stdout_bytes;
}

TEST(SecretServiceInside, DISABLED_StoresReadsReplacesAndDeletes) {
  const auto store = make_secret_service_credential_store();
  const std::string id = text::new_uuid_v4();
  const std::string account = profile_secret_entry(id, ProfileSecretKind::Password).account;

  EXPECT_FALSE(get_profile_secret(*store, id, ProfileSecretKind::Password));
  EXPECT_NO_THROW(delete_profile_secret(*store, id, ProfileSecretKind::Password));

  set_profile_secret(*store, id, ProfileSecretKind::Password, SecretString("primeira senha"));
  EXPECT_EQ(*get_profile_secret(*store, id, ProfileSecretKind::Password), "primeira senha");
  // Other programs find the entry by service and account.
  EXPECT_EQ(secret_tool_lookup(account), "primeira senha");

  set_profile_secret(*store, id, ProfileSecretKind::Password, SecretString("segunda senha"));
  EXPECT_EQ(*get_profile_secret(*store, id, ProfileSecretKind::Password), "segunda senha");

  const std::string with_nul("a\0b", 3);
  set_profile_secret(*store, id, ProfileSecretKind::Password, SecretString(with_nul));
  EXPECT_EQ(*get_profile_secret(*store, id, ProfileSecretKind::Password), with_nul);

  std::string longest;
  for (int i = 0; i < 1280; ++i) longest += "ç";
  set_profile_secret(*store, id, ProfileSecretKind::Passphrase, SecretString(longest));
  EXPECT_EQ(*get_profile_secret(*store, id, ProfileSecretKind::Passphrase), longest);

  set_profile_secret(*store, id, ProfileSecretKind::AwsSecretKey, SecretString(""));
  const auto empty = get_profile_secret(*store, id, ProfileSecretKind::AwsSecretKey);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  delete_profile_secrets(*store, id);
  for (const ProfileSecretKind kind : kProfileSecretKinds) EXPECT_FALSE(get_profile_secret(*store, id, kind));

  // A value that another program stored and that is not text is a failure.
  const std::string foreign = text::new_uuid_v4() + ":password";
  ProcessSpec spec{.program = "/bin/sh",
                   .args = {"-c",
                            "printf '\\377\\376' | secret-tool store --label=x service com.quorvalent.app account "
                            "\"$0\" xdg:schema com.quorvalent.app.Credential",
                            foreign}};
  auto stored = run_and_capture(spec, std::chrono::seconds(20));
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->exit_code, 0) << stored->stderr_bytes;
  try {
    get_secret(*store, foreign);
    ADD_FAILURE() << "a value that is not text was read";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::CredentialStore);
  }
  delete_secret(*store, foreign);
  EXPECT_EQ(secret_tool_lookup(foreign), "");
}

}  // namespace
}  // namespace qv

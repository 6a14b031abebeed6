// The Secret Service checks proper. secret_service_test.cpp runs this program
// inside a private session bus with a throw-away GNOME keyring; run on its
// own it would touch the user's keyring, so it is no test of its own.
#include <gtest/gtest.h>

#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "runtime/process.h"
#include "support/private_keyring.h"
#include "text/uuid.h"

namespace qv {
namespace {

TEST(SecretServiceInside, StoresReadsReplacesAndDeletes) {
  const auto store = make_secret_service_credential_store();
  const std::string id = text::new_uuid_v4();
  const std::string account = profile_secret_entry(id, ProfileSecretKind::Password).account;

  EXPECT_FALSE(get_profile_secret(*store, id, ProfileSecretKind::Password));
  EXPECT_NO_THROW(delete_profile_secret(*store, id, ProfileSecretKind::Password));

  set_profile_secret(*store, id, ProfileSecretKind::Password, SecretString("primeira senha"));
  EXPECT_EQ(*get_profile_secret(*store, id, ProfileSecretKind::Password), "primeira senha");
  // Other programs find the entry by service and account.
  EXPECT_EQ(test::secret_tool_lookup(account), "primeira senha");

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
  EXPECT_EQ(test::secret_tool_lookup(foreign), "");
}

}  // namespace
}  // namespace qv

// The backup round trip against the real Secret Service. secret_service_test.cpp
// runs this program inside a private session bus with a throw-away GNOME
// keyring; on its own it would touch the user's keyring.
#include <gtest/gtest.h>

#include "apiclient/store.h"
#include "backup/export.h"
#include "backup/import.h"
#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"
#include "text/uuid.h"

namespace qv {
namespace {

TEST(BackupSecretServiceInside, ExportThenImportUnderNewIds) {
  const std::shared_ptr<CredentialStore> store = make_secret_service_credential_store();
  const std::string source = text::new_uuid_v4();
  const std::string target = text::new_uuid_v4();
  const std::string variable_source = text::new_uuid_v4();
  const std::string variable_target = text::new_uuid_v4();
  set_profile_secret(*store, source, ProfileSecretKind::Password, SecretString("senha do perfil"));
  set_secret(*store, "apiclient-var:" + variable_source, SecretString("valor secreto"));

  test::TempDir dir;
  ApiClientData data;
  ApiEnvironment environment;
  environment.id = "env";
  ApiVariable variable;
  variable.id = variable_source;
  variable.secret = true;
  environment.variables.push_back(variable);
  data.environments.push_back(environment);
  ApiClientStore api_store(dir / "api_client.json", data, store);

  const std::string settings =
      R"({"format":"quorvalent-settings-backup","version":2,"profiles":[{"id":")" + source + R"("}]})";
  export_encrypted_backup(*store, api_store, dir / "backup.json", settings, SecretString("uma senha longa"));

  PendingBackupImports imports;
  const PortableBackupPreview preview =
      read_portable_backup(imports, "main", dir / "backup.json", SecretString("uma senha longa"));
  ASSERT_TRUE(preview.import_token);
  const BackupSecretsApplyResult result =
      imports.apply(*store, "main", *preview.import_token, {{source, target}}, {{variable_source, variable_target}});
  EXPECT_EQ(result.profile_secrets_applied, 1u);
  EXPECT_EQ(result.api_secrets_applied, 1u);
  // Other programs find the imported entries under the new accounts.
  EXPECT_EQ(test::secret_tool_lookup(target + ":password"), "senha do perfil");
  EXPECT_EQ(test::secret_tool_lookup("apiclient-var:" + variable_target), "valor secreto");

  delete_profile_secrets(*store, source);
  delete_profile_secrets(*store, target);
  delete_secret(*store, "apiclient-var:" + variable_source);
  delete_secret(*store, "apiclient-var:" + variable_target);
}

}  // namespace
}  // namespace qv

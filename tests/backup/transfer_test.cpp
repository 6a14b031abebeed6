// Export and two-step import of the settings backup with a credential store
// in memory: which secrets travel, the refusals, the pending imports' owner
// and lifetime, and the rollback of a failed apply.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "apiclient/store.h"
#include "backup/crypto.h"
#include "backup/export.h"
#include "backup/import.h"
#include "credentials/secrets.h"
#include "json/json.h"
#include "runtime/waits.h"
#include "support/app_errors.h"
#include "support/faulty_credential_store.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

constexpr std::string_view kSettings =
    R"({"format":"quorvalent-settings-backup","version":2,"profiles":[{"id":"p1"},{"id":"p2"}]})";
constexpr std::string_view kPassword = "correct horse battery";

ApiVariable variable(std::string id, bool secret) {
  ApiVariable out;
  out.id = std::move(id);
  out.key = out.id + "-key";
  out.secret = secret;
  return out;
}

// A collection with a stored Bearer token and variables, a folder whose Basic
// password is a reference, a request with a stored API key and a secret
// variable, an environment with one stored and one missing secret.
ApiClientData sample_api_data() {
  ApiClientData data;
  ApiCollection collection;
  collection.id = "col";
  collection.auth.value = AuthConfig::Bearer{""};
  collection.variables = {variable("cv-secret", true), variable("cv-plain", false)};
  data.collections.push_back(collection);
  ApiFolder folder;
  folder.id = "fold";
  folder.auth.value = AuthConfig::Basic{"user", "{{pw}}"};
  data.folders.push_back(folder);
  ApiRequest request;
  request.id = "req";
  request.auth.value = AuthConfig::ApiKey{"X-Key", "", ApiKeyLocation::Header};
  request.local_variables = {variable("rv", true)};
  data.requests.push_back(request);
  ApiEnvironment environment;
  environment.id = "env";
  environment.variables = {variable("ev-missing", true), variable("ev", true)};
  data.environments.push_back(environment);
  return data;
}

struct BackupTransferTest : ::testing::Test {
  void SetUp() override {
    credentials = std::make_shared<test::FaultyCredentialStore>();
    for (const auto& [account, value] : std::vector<std::pair<std::string, std::string>>{
             {"p1:password", "p1-pw"},
             {"p1:aws_secret_key", "p1-aws"},
             {"p2:passphrase", "p2-pp"},
             {"apiclient-auth:col:bearer_token", "col-token"},
             {"apiclient-var:cv-secret", "cv-value"},
             {"apiclient-var:cv-plain", "never-read"},
             {"apiclient-auth:fold:basic_password", "never-read"},
             {"apiclient-auth:req:api_key_value", "req-key"},
             {"apiclient-var:rv", "rv-value"},
             {"apiclient-var:ev", "ev-value"},
         }) {
      credentials->put(account, value);
    }
    api_store = std::make_unique<ApiClientStore>(dir / "api_client.json", sample_api_data(), credentials);
  }

  std::filesystem::path export_to(std::string_view name, std::string_view settings = kSettings) {
    const auto path = dir / name;
    export_encrypted_backup(*credentials, *api_store, path, settings, SecretString(kPassword));
    return path;
  }

  PortableBackupPreview read(const std::filesystem::path& path, std::string_view window = "main",
                             std::string_view password = kPassword) {
    return read_portable_backup(imports, std::string(window), path, SecretString(password));
  }

  // The secrets of an exported file, as "list/sourceId/kind=value" lines.
  std::vector<std::string> secrets_in(const std::filesystem::path& path) {
    const std::string text = test::read_file(path);
    const auto envelope = read_encrypted_envelope(text);
    EXPECT_TRUE(envelope);
    BackupKey key;
    EXPECT_TRUE(derive_backup_key(kPassword, *text::base64_decode(envelope->salt), key));
    const auto plain =
        open_backup(key, *text::base64_decode(envelope->nonce), *text::base64_decode(envelope->ciphertext));
    EXPECT_TRUE(plain);
    const auto payload = read_portable_payload(*plain);
    EXPECT_TRUE(payload);
    std::vector<std::string> out;
    for (const auto& s : payload->profile_secrets)
      out.push_back("profile/" + s.source_id + "/" + s.kind + "=" + std::string(s.value.view()));
    for (const auto& s : payload->api_secrets)
      out.push_back("api/" + s.source_id + "/" + s.kind + "=" + std::string(s.value.view()));
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<test::FaultyCredentialStore> credentials;
  std::unique_ptr<ApiClientStore> api_store;
  PendingBackupImports imports;
};

TEST_F(BackupTransferTest, ExportCarriesEveryStoredSecretInWalkOrder) {
  // Accounts that must never be looked up fail if they are.
  credentials->fails = [](test::FaultyCredentialStore::Op, std::string_view account) {
    return account == "apiclient-var:cv-plain" || account == "apiclient-auth:fold:basic_password";
  };
  const std::vector<std::string> expected{
      "profile/p1/password=p1-pw",      "profile/p1/aws_secret_key=p1-aws", "profile/p2/passphrase=p2-pp",
      "api/col/bearer_token=col-token", "api/cv-secret/variable=cv-value",  "api/req/api_key_value=req-key",
      "api/rv/variable=rv-value",       "api/ev/variable=ev-value",
  };
  EXPECT_EQ(secrets_in(export_to("backup.json")), expected);

  // A profile listed twice travels twice; no profiles still carries the API secrets.
  const auto twice = secrets_in(export_to(
      "twice.json", R"({"format":"quorvalent-settings-backup","version":2,"profiles":[{"id":"p2"},{"id":"p2"}]})"));
  EXPECT_EQ(std::count(twice.begin(), twice.end(), "profile/p2/passphrase=p2-pp"), 2);
  const auto none = secrets_in(export_to("none.json", R"({"format":"quorvalent-settings-backup","version":2})"));
  EXPECT_EQ(none.size(), 5u);
  EXPECT_EQ(none.front(), "api/col/bearer_token=col-token");
}

TEST_F(BackupTransferTest, ExportRefusesBeforeTouchingTheFile) {
  const struct {
    std::string name;
    std::string password;
    std::string settings;
    std::string_view message;
  } cases[] = {
      {"seven characters, many bytes", "ééééééé", std::string(kSettings),
       "A senha do backup precisa ter pelo menos 8 caracteres."},
      {"short password before bad settings", "short", "not json",
       "A senha do backup precisa ter pelo menos 8 caracteres."},
      {"settings not JSON", "long enough", "not json", "O conteúdo do backup não é um JSON válido."},
      {"settings incomplete", "long enough", R"({"version":2})",
       "O conteúdo não é um backup completo compatível do Quorvalent."},
  };
  for (const auto& c : cases) {
    const auto path = dir / "refused.json";
    test::write_file(path, "previous");
    const AppError error = test::error_of(
        [&] { export_encrypted_backup(*credentials, *api_store, path, c.settings, SecretString(c.password)); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_EQ(test::read_file(path), "previous") << c.name;
  }
  // A failing credential read is the export's error, and the file stays.
  const auto path = dir / "refused.json";
  credentials->fails = [](test::FaultyCredentialStore::Op, std::string_view account) {
    return account == "apiclient-var:rv";
  };
  EXPECT_EQ(test::error_of([&] {
              export_encrypted_backup(*credentials, *api_store, path, kSettings, SecretString(kPassword));
            }).kind,
            AppErrorKind::CredentialStore);
  EXPECT_EQ(test::read_file(path), "previous");
}

TEST_F(BackupTransferTest, ExportAcceptsEightCharactersAndWritesAPrivateFileKeepingTheOldOne) {
  const auto path = dir / "backup.json";
  test::write_file(path, "older");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  export_encrypted_backup(*credentials, *api_store, path, kSettings, SecretString("éééééééé"));
  EXPECT_EQ(test::read_file(dir / "backup.json.bak"), "older");
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const auto first = read_encrypted_envelope(test::read_file(path));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->salt.size(), 24u);
  EXPECT_TRUE(first->salt.ends_with("=="));
  EXPECT_EQ(first->nonce.size(), 16u);
  EXPECT_EQ(first->nonce.find('='), std::string::npos);
  EXPECT_EQ(first->kdf, "argon2id");

  export_encrypted_backup(*credentials, *api_store, path, kSettings, SecretString("éééééééé"));
  const auto second = read_encrypted_envelope(test::read_file(path));
  ASSERT_TRUE(second);
  EXPECT_NE(first->salt, second->salt);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
}

TEST_F(BackupTransferTest, PlainFilesComeBackWholeWithoutToken) {
  const std::string envelope_v2 =
      R"({"format":"quorvalent-encrypted-backup","version":2,"kdf":"argon2id","salt":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"QUJD"})";
  const std::string other_format =
      R"({"format":"other","version":1,"kdf":"argon2id","salt":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"QUJD"})";
  const std::string texts[] = {
      "",           "any text at all, not even JSON",        std::string(kSettings), envelope_v2,
      other_format, "\xEF\xBB\xBF" + std::string(kSettings),
  };
  for (const std::string& text : texts) {
    const auto path = dir / "plain.json";
    test::write_file(path, text);
    const PortableBackupPreview preview = read(path, "main", "");
    EXPECT_FALSE(preview.encrypted) << text;
    EXPECT_FALSE(preview.import_token) << text;
    EXPECT_EQ(preview.settings_json, text);
  }
  EXPECT_EQ(imports.size_for_tests(), 0u);
}

// A backup of many megabytes whose settings are full of escapes comes back
// byte for byte, through a kept key area as the commands use it, and its
// secrets wait under the token.
TEST_F(BackupTransferTest, LargeEncryptedBackupsComeBackWhole) {
  std::string settings = R"({"format":"quorvalent-settings-backup","version":2,"profiles":[{"id":"p1"}],"notes":[)";
  for (int k = 0; k < 40000; ++k) {
    if (k != 0) settings += ',';
    settings += R"({"text":"linha \"citada\" com \\ barra e acentuação \u00e9\n","n":)" + std::to_string(k) + "}";
  }
  settings += "],\"filler\":\"" + std::string(3 << 20, 'z') + "\"}";
  BackupKeyArea area;
  for (int round = 0; round < 2; ++round) {
    const auto path = dir / "large.json";
    export_encrypted_backup(*credentials, *api_store, path, settings, SecretString(kPassword), &area);
    const PortableBackupPreview preview = read_portable_backup(imports, "main", path, SecretString(kPassword), &area);
    EXPECT_TRUE(preview.encrypted);
    ASSERT_TRUE(preview.import_token);
    EXPECT_TRUE(preview.settings_json == settings) << "round " << round;
    const BackupSecretsApplyResult result =
        imports.apply(*credentials, "main", *preview.import_token, {{"p1", "n1"}}, {});
    EXPECT_EQ(result.profile_secrets_applied, 2u);
  }
}

TEST_F(BackupTransferTest, ReadRefusals) {
  const auto encrypted = export_to("encrypted.json");
  const auto not_utf8 = dir / "binary.json";
  test::write_file(not_utf8, "{\"a\":\"\xff\"}");
  const auto at_limit = dir / "at-limit.json";
  test::write_file(at_limit, std::string(kMaxBackupFileBytes, ' '));
  const auto over_limit = dir / "over-limit.json";
  test::write_file(over_limit, std::string(kMaxBackupFileBytes + 1, ' '));
  const auto bad_base64 = dir / "bad-base64.json";
  test::write_file(
      bad_base64,
      R"({"format":"quorvalent-encrypted-backup","version":1,"kdf":"x","salt":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAAAAAA=","ciphertext":"QUJD"})");
  const auto short_nonce = dir / "short-nonce.json";
  test::write_file(
      short_nonce,
      R"({"format":"quorvalent-encrypted-backup","version":1,"kdf":"x","salt":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAA=","ciphertext":"QUJD"})");
  const auto short_ciphertext = dir / "short-ciphertext.json";
  test::write_file(
      short_ciphertext,
      R"({"format":"quorvalent-encrypted-backup","version":1,"kdf":"x","salt":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"QUJD"})");

  EXPECT_EQ(read(at_limit).settings_json.size(), kMaxBackupFileBytes);
  const struct {
    std::filesystem::path path;
    std::string password;
    AppErrorKind kind;
    std::string_view message;
  } cases[] = {
      {dir / "missing.json", "", AppErrorKind::NotFound, ""},
      {over_limit, "", AppErrorKind::FileTooLarge,
       "O arquivo tem 25.0 MB e ultrapassa o limite de 25.0 MB para edição."},
      {not_utf8, "", AppErrorKind::Validation, "O backup não contém texto UTF-8 válido."},
      {encrypted, "", AppErrorKind::Validation, "Informe a senha usada para proteger este backup."},
      {encrypted, "wrong password", AppErrorKind::Validation, "Senha incorreta ou backup corrompido."},
      {bad_base64, "x", AppErrorKind::Validation, "O backup criptografado está corrompido."},
      {short_nonce, "x", AppErrorKind::Validation, "O backup criptografado está corrompido."},
      {short_ciphertext, "x", AppErrorKind::Validation, "Senha incorreta ou backup corrompido."},
  };
  for (const auto& c : cases) {
    const AppError error = test::error_of([&] { read(c.path, "main", c.password); });
    EXPECT_EQ(error.kind, c.kind) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message) << c.path;
    }
  }
  EXPECT_EQ(imports.size_for_tests(), 0u);
}

TEST_F(BackupTransferTest, EncryptedPayloadMustHoldACompleteBackup) {
  const struct {
    std::string payload;
    std::string_view message;
  } cases[] = {
      {"not json", "O conteúdo criptografado do backup é inválido."},
      {R"({"settingsJson":"{}","profileSecrets":[]})", "O conteúdo criptografado do backup é inválido."},
      {R"({"settingsJson":"{\"version\":2}","profileSecrets":[],"apiSecrets":[]})",
       "O conteúdo não é um backup completo compatível do Quorvalent."},
      {R"({"settingsJson":"{","profileSecrets":[],"apiSecrets":[]})", "O conteúdo do backup não é um JSON válido."},
  };
  for (const auto& c : cases) {
    const auto path = dir / "inner.json";
    test::write_file(path, write_encrypted_envelope(encrypt_backup(c.payload, SecretString(kPassword))));
    const AppError error = test::error_of([&] { read(path); });
    EXPECT_EQ(error.message, c.message) << c.payload;
  }
  EXPECT_EQ(imports.size_for_tests(), 0u);
}

TEST_F(BackupTransferTest, ApplyWritesMappedSecretsUnderTargetIdsAndConsumesTheToken) {
  const auto path = dir / "mixed.json";
  const std::string payload = std::string(R"({"settingsJson":)") + Json(std::string(kSettings)).dump() +
                              R"(,"profileSecrets":[{"sourceId":"p1","kind":"password","value":"a"},)"
                              R"({"sourceId":"p1","kind":"token","value":"b"},)"
                              R"({"sourceId":"unmapped","kind":"password","value":"c"}],)"
                              R"("apiSecrets":[{"sourceId":"col","kind":"bearer_token","value":"d"},)"
                              R"({"sourceId":"var","kind":"variable","value":"e"},)"
                              R"({"sourceId":"col","kind":"new_kind","value":"f"}]})";
  test::write_file(path, write_encrypted_envelope(encrypt_backup(payload, SecretString(kPassword))));
  const PortableBackupPreview preview = read(path);
  ASSERT_TRUE(preview.import_token);
  EXPECT_EQ(preview.import_token->size(), 36u);
  EXPECT_TRUE(preview.encrypted);

  const BackupSecretsApplyResult result =
      imports.apply(*credentials, "main", *preview.import_token, {{"p1", "x"}, {"p1", "new-p1"}},
                    {{"col", "new-col"}, {"var", "new-var"}});
  EXPECT_EQ(result.profile_secrets_applied, 1u);
  EXPECT_EQ(result.api_secrets_applied, 3u);
  EXPECT_EQ(result.secrets_skipped, 2u);
  EXPECT_EQ(credentials->value("new-p1:password"), "a");
  EXPECT_FALSE(credentials->value("x:password"));
  EXPECT_EQ(credentials->value("apiclient-auth:new-col:bearer_token"), "d");
  EXPECT_EQ(credentials->value("apiclient-var:new-var"), "e");
  EXPECT_EQ(credentials->value("apiclient-auth:new-col:new_kind"), "f");

  const AppError again = test::error_of([&] { imports.apply(*credentials, "main", *preview.import_token, {}, {}); });
  EXPECT_EQ(again.message, "Esta importação expirou. Abra o backup novamente.");

  // Empty mappings skip everything and still consume the token.
  const PortableBackupPreview second = read(path);
  const BackupSecretsApplyResult skipped = imports.apply(*credentials, "main", *second.import_token, {}, {});
  EXPECT_EQ(skipped.profile_secrets_applied + skipped.api_secrets_applied, 0u);
  EXPECT_EQ(skipped.secrets_skipped, 6u);
  EXPECT_EQ(imports.size_for_tests(), 0u);
}

TEST_F(BackupTransferTest, PendingImportsBelongToTheReadingWindow) {
  const auto path = export_to("owned.json");
  const std::string token = *read(path, "main").import_token;
  const std::string other_token = *read(path, "main").import_token;
  EXPECT_NE(token, other_token);

  imports.cancel("second", token);
  EXPECT_EQ(imports.size_for_tests(), 2u);
  const AppError refused = test::error_of([&] { imports.apply(*credentials, "second", token, {{"p1", "z"}}, {}); });
  EXPECT_EQ(refused.message, "Esta importação expirou. Abra o backup novamente.");
  EXPECT_FALSE(credentials->value("z:password"));

  imports.cancel("main", other_token);
  imports.cancel("main", "not-a-token");
  EXPECT_EQ(imports.size_for_tests(), 1u);
  read(path, "second");
  imports.release_window("main");
  EXPECT_EQ(imports.size_for_tests(), 1u);
  EXPECT_EQ(test::error_of([&] { imports.apply(*credentials, "main", token, {}, {}); }).message,
            "Esta importação expirou. Abra o backup novamente.");
}

TEST_F(BackupTransferTest, PendingImportsExpireAfterTheirLifetime) {
  const auto path = export_to("expiring.json");
  override_wait(kBackupImportLifetime.name, std::chrono::milliseconds(50));
  const std::string token = *read(path).import_token;
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  const AppError error = test::error_of([&] { imports.apply(*credentials, "main", token, {}, {}); });
  override_wait(kBackupImportLifetime.name, std::nullopt);
  EXPECT_EQ(error.message, "Esta importação expirou. Abra o backup novamente.");
  EXPECT_EQ(imports.size_for_tests(), 0u);
  // Within its lifetime it is applied.
  const std::string fresh = *read(path).import_token;
  EXPECT_NO_THROW(imports.apply(*credentials, "main", fresh, {}, {}));
}

TEST_F(BackupTransferTest, AFailingWriteRestoresEveryAccountTheApplyWroteAndKeepsTheToken) {
  const auto path = export_to("rollback.json");
  const std::string token = *read(path).import_token;
  credentials->put("t1:password", "old-t1");
  credentials->put("apiclient-var:t-ev", "old-ev");
  const std::vector<IdMapping> profile_mappings{{"p1", "t1"}, {"p2", "t2"}};
  const std::vector<IdMapping> api_mappings{{"col", "t-col"}, {"cv-secret", "t-cv"}, {"ev", "t-ev"}};
  auto snapshot = [&] {
    std::vector<std::optional<std::string>> out;
    for (const char* account : {"t1:password", "t1:aws_secret_key", "t2:passphrase",
                                "apiclient-auth:t-col:bearer_token", "apiclient-var:t-cv", "apiclient-var:t-ev"}) {
      out.push_back(credentials->value(account));
    }
    return out;
  };
  const auto before = snapshot();
  // Every write of the apply fails in turn: a profile secret, an API secret, the last.
  for (const std::string_view failing : {"t2:passphrase", "apiclient-var:t-cv", "apiclient-var:t-ev"}) {
    credentials->fails = [failing](test::FaultyCredentialStore::Op op, std::string_view account) {
      return op == test::FaultyCredentialStore::Op::Write && account == failing;
    };
    const AppError error =
        test::error_of([&] { imports.apply(*credentials, "main", token, profile_mappings, api_mappings); });
    EXPECT_EQ(error.kind, AppErrorKind::CredentialStore) << failing;
    EXPECT_EQ(snapshot(), before) << failing;
    EXPECT_EQ(imports.size_for_tests(), 1u) << failing;
  }
  credentials->fails = nullptr;
  const BackupSecretsApplyResult result = imports.apply(*credentials, "main", token, profile_mappings, api_mappings);
  EXPECT_EQ(result.profile_secrets_applied, 3u);
  EXPECT_EQ(result.api_secrets_applied, 3u);
  EXPECT_EQ(credentials->value("t1:password"), "p1-pw");
  EXPECT_EQ(credentials->value("apiclient-var:t-ev"), "ev-value");
}

}  // namespace
}  // namespace qv

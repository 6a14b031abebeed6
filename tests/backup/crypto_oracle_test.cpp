// The encrypted backup against an independent implementation of its
// cryptography (python3-argon2 and python3-cryptography): what is written
// here decrypts there, and what is made there is read here.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "apiclient/store.h"
#include "backup/crypto.h"
#include "backup/export.h"
#include "backup/import.h"
#include "credentials/credential_store.h"
#include "credentials/secrets.h"
#include "json/json.h"
#include "json/parse.h"
#include "support/app_errors.h"
#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv {
namespace {

constexpr std::string_view kOracleDerive = R"(
import sys
from argon2.low_level import hash_secret_raw, Type
key = hash_secret_raw(sys.argv[1].encode(), bytes.fromhex(sys.argv[2]), time_cost=2, memory_cost=19456,
                      parallelism=1, hash_len=32, type=Type.ID, version=19)
print(key.hex())
)";

constexpr std::string_view kOracleDecrypt = R"(
import json, sys, base64
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
envelope = json.load(open(sys.argv[1]))
salt = base64.b64decode(envelope["salt"], validate=True)
nonce = base64.b64decode(envelope["nonce"], validate=True)
key = hash_secret_raw(sys.argv[2].encode(), salt, time_cost=2, memory_cost=19456, parallelism=1,
                      hash_len=32, type=Type.ID, version=19)
plain = AESGCM(key).decrypt(nonce, base64.b64decode(envelope["ciphertext"], validate=True), None)
sys.stdout.write(plain.decode())
)";

// argv: output path, password, payload text, salt length, "alter" to flip a
// ciphertext byte after sealing.
constexpr std::string_view kOracleEncrypt = R"(
import json, os, sys, base64
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
salt = os.urandom(int(sys.argv[4]))
nonce = os.urandom(12)
key = hash_secret_raw(sys.argv[2].encode(), salt, time_cost=2, memory_cost=19456, parallelism=1,
                      hash_len=32, type=Type.ID, version=19)
sealed = bytearray(AESGCM(key).encrypt(nonce, sys.argv[3].encode(), None))
if sys.argv[5] == "alter":
    sealed[len(sealed) // 2] ^= 1
envelope = {"format": "quorvalent-encrypted-backup", "version": 1, "kdf": "argon2id",
            "salt": base64.b64encode(salt).decode(), "nonce": base64.b64encode(nonce).decode(),
            "ciphertext": base64.b64encode(bytes(sealed)).decode()}
open(sys.argv[1], "w").write(json.dumps(envelope, indent=2))
)";

constexpr std::string_view kOracleSettings =
    R"({"format":"quorvalent-settings-backup","version":2,"profiles":[{"id":"prof-1"}]})";

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(BackupCryptoOracle, KeyDerivationMatchesArgon2Reference) {
  QV_REQUIRE_PYTHON_MODULES("argon2");
  const struct {
    std::string password;
    std::string salt;
  } cases[] = {
      {"correct horse", std::string(16, '\x01')},
      {"sênha-çom-acentos", "0123456789abcdef"},
      {"  spaces kept  ", std::string("\x00\xff\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0\xd0\xe0", 16)},
  };
  const auto hex_key = [](const BackupKey& key) {
    return hex_of(std::string_view(reinterpret_cast<const char*>(key.data()), kBackupKeyBytes));
  };
  // One kept area for every case: each derivation finds it as the last left
  // it.
  BackupKeyArea area;
  for (const auto& c : cases) {
    const std::string theirs = test::run_python(kOracleDerive, {c.password, hex_of(c.salt)});
    BackupKey own_memory;
    ASSERT_TRUE(derive_backup_key(c.password, c.salt, own_memory));
    EXPECT_EQ(hex_key(own_memory) + "\n", theirs) << c.password;
    for (int round = 0; round < 2; ++round) {
      BackupKey kept_memory;
      ASSERT_TRUE(derive_backup_key(c.password, c.salt, kept_memory, &area));
      EXPECT_EQ(hex_key(kept_memory) + "\n", theirs) << c.password << " round " << round;
    }
  }
  // Derivations at once on one kept area: one uses it, the others memory of
  // their own; none sees another's blocks.
  std::vector<std::string> keys(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    threads.emplace_back([&, k] {
      BackupKey key;
      if (derive_backup_key(cases[k].password, cases[k].salt, key, &area)) keys[k] = hex_key(key);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(keys[k] + "\n", test::run_python(kOracleDerive, {cases[k].password, hex_of(cases[k].salt)}));
  }
}

// AES-GCM opened over its own ciphertext gives what was sealed; anything
// that fails the tag gives nothing and leaves no plaintext behind.
TEST(BackupCrypto, OpensInPlaceOnlyWhatTheTagVouchesFor) {
  BackupKey key;
  ASSERT_TRUE(derive_backup_key("uma senha qualquer", std::string(16, '\x07'), key));
  BackupKey other;
  ASSERT_TRUE(derive_backup_key("outra senha qualquer", std::string(16, '\x07'), other));
  const std::string nonce(12, '\x02');
  const std::string plaintext = "{\"settingsJson\":\"x\"}" + std::string(70000, 'y');
  const std::string sealed = seal_backup(key, nonce, plaintext);
  ASSERT_EQ(sealed.size(), plaintext.size() + kBackupTagBytes);

  std::string opened = sealed;
  ASSERT_TRUE(open_backup_in_place(key, nonce, opened));
  EXPECT_EQ(opened, plaintext);
  EXPECT_EQ(open_backup(key, nonce, sealed), plaintext);

  std::string altered_body = sealed;
  altered_body[sealed.size() / 2] ^= 1;
  std::string altered_tag = sealed;
  altered_tag.back() ^= 1;
  const struct {
    std::string label;
    const BackupKey& key;
    std::string nonce;
    std::string sealed;
  } refused[] = {
      {"another key", other, nonce, sealed},
      {"another nonce", key, std::string(12, '\x03'), sealed},
      {"an altered byte", key, nonce, altered_body},
      {"an altered tag", key, nonce, altered_tag},
      {"fewer bytes than a tag", key, nonce, sealed.substr(0, kBackupTagBytes - 1)},
      {"the tag alone", key, nonce, sealed.substr(sealed.size() - kBackupTagBytes)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    std::string text = c.sealed;
    EXPECT_FALSE(open_backup_in_place(c.key, c.nonce, text));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(open_backup(c.key, c.nonce, c.sealed), std::nullopt);
  }
}

TEST(BackupCryptoOracle, ExportedBackupDecryptsWithTheReference) {
  QV_REQUIRE_PYTHON_MODULES("argon2", "cryptography");
  test::TempDir dir;
  auto credentials = std::make_shared<InMemoryCredentialStore>();
  credentials->write(credential_entry("prof-1:password"), SecretString("segredo-1"));
  credentials->write(credential_entry("prof-1:database_password"), SecretString("db\"pw"));
  ApiClientStore api_store(dir / "api_client.json", ApiClientData{}, credentials);
  const auto path = dir / "out" / "backup.qvbackup";

  export_encrypted_backup(*credentials, api_store, path, kOracleSettings, SecretString("senha forte ✓"));

  const std::string plain = test::run_python(kOracleDecrypt, {path.string(), "senha forte ✓"});
  const Json payload = json::parse(plain);
  EXPECT_EQ(payload["settingsJson"], kOracleSettings);
  EXPECT_EQ(payload["profileSecrets"],
            json::parse(R"([{"sourceId":"prof-1","kind":"password","value":"segredo-1"},)"
                        R"({"sourceId":"prof-1","kind":"database_password","value":"db\"pw"}])"));
  EXPECT_EQ(payload["apiSecrets"], Json::array());
  // Compact, as the payload is always written.
  EXPECT_EQ(plain.find(' '), std::string::npos);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(BackupCryptoOracle, BackupMadeByTheReferenceIsReadOrRefused) {
  QV_REQUIRE_PYTHON_MODULES("argon2", "cryptography");
  const std::string payload =
      std::string(R"({"settingsJson":)") + Json(std::string(kOracleSettings)).dump() +
      R"(,"profileSecrets":[{"sourceId":"prof-1","kind":"password","value":"pw"}],"apiSecrets":[]})";
  const struct {
    std::string name;
    std::string read_password;
    std::string salt_length;
    std::string alter;
    std::string_view message;  // empty: read
  } cases[] = {
      {"good", "a good password", "16", "", ""},
      {"wrong password", "another password", "16", "", "Senha incorreta ou backup corrompido."},
      {"altered byte", "a good password", "16", "alter", "Senha incorreta ou backup corrompido."},
      {"15-byte salt", "a good password", "15", "", "O backup criptografado está corrompido."},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto path = dir / "made-elsewhere.json";
    test::run_python(kOracleEncrypt, {path.string(), "a good password", payload, c.salt_length, c.alter});
    PendingBackupImports imports;
    if (c.message.empty()) {
      const PortableBackupPreview preview = read_portable_backup(imports, "main", path, SecretString(c.read_password));
      EXPECT_TRUE(preview.encrypted);
      EXPECT_EQ(preview.settings_json, kOracleSettings);
      ASSERT_TRUE(preview.import_token);
      InMemoryCredentialStore target;
      const BackupSecretsApplyResult result =
          imports.apply(target, "main", *preview.import_token, {{"prof-1", "prof-9"}}, {});
      EXPECT_EQ(result.profile_secrets_applied, 1u);
      EXPECT_EQ(target.read(credential_entry("prof-9:password")), std::optional<SecretString>(SecretString("pw")));
      continue;
    }
    const AppError error =
        test::error_of([&] { read_portable_backup(imports, "main", path, SecretString(c.read_password)); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_EQ(imports.size_for_tests(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace qv

// The backup's own formats: which settings documents count as a complete
// backup, which texts are an encrypted envelope, and the payload's form.
#include <gtest/gtest.h>

#include "backup/records.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "support/app_errors.h"

namespace qv {
namespace {

constexpr std::string_view kNotJsonMessage = "O conteúdo do backup não é um JSON válido.";
constexpr std::string_view kIncompleteMessage = "O conteúdo não é um backup completo compatível do Quorvalent.";

TEST(SettingsBackupValidation, AcceptsOnlyTheFormatWithTheIntegerVersionTwo) {
  struct Case {
    std::string text;
    std::string_view message;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"format":"quorvalent-settings-backup","version":2})", ""},
      {R"({"format":"quorvalent-settings-backup","version":2,"theme":{"x":[1,2]}})", ""},
      {"{\"format\":\"quorvalent-settings-backup\",\"version\":2}\n\t ", ""},
      {R"({"format":"quorvalent-settings-backup","version":2.0})", kIncompleteMessage},
      {R"({"format":"quorvalent-settings-backup","version":2e0})", kIncompleteMessage},
      {R"({"format":"quorvalent-settings-backup","version":"2"})", kIncompleteMessage},
      {R"({"format":"quorvalent-settings-backup","version":1})", kIncompleteMessage},
      {R"({"format":"quorvalent-settings-backup","version":-2})", kIncompleteMessage},
      {R"({"format":"quorvalent-settings-backupX","version":2})", kIncompleteMessage},
      {R"({"version":2})", kIncompleteMessage},
      {R"([{"format":"quorvalent-settings-backup","version":2}])", kIncompleteMessage},
      {R"("quorvalent-settings-backup")", kIncompleteMessage},
      {R"({"format":"quorvalent-settings-backup","version":2}x)", kNotJsonMessage},
      {R"({"format":"quorvalent-settings-backup","version":2}{})", kNotJsonMessage},
      {"", kNotJsonMessage},
      {"{", kNotJsonMessage},
  };
  for (const Case& c : cases) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_settings_backup(c.text)) << c.text;
      continue;
    }
    const AppError error = test::error_of([&] { validate_settings_backup(c.text); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << c.text;
    EXPECT_EQ(error.message, c.message) << c.text;
    EXPECT_FALSE(error.suggestion) << c.text;
  }
}

TEST(SettingsBackupValidation, ProfileIdsComeFromObjectsWithAStringIdInOrder) {
  const struct {
    std::string profiles;
    std::vector<std::string> ids;
  } cases[] = {
      {R"(absent)", {}},
      {R"([])", {}},
      {R"({"id":"a"})", {}},
      {R"([{"id":"a"},{"name":"x"},{"id":7},"b",null,{"id":"c"},{"id":"a"}])", {"a", "c", "a"}},
  };
  for (const auto& c : cases) {
    const std::string text =
        c.profiles == "absent" ? R"({"format":"quorvalent-settings-backup","version":2})"
                               : R"({"format":"quorvalent-settings-backup","version":2,"profiles":)" + c.profiles + "}";
    EXPECT_EQ(backup_profile_ids(validate_settings_backup(text)), c.ids) << c.profiles;
  }
}

std::string envelope_text(std::string_view extra = "", std::string_view version = "1") {
  return std::string(R"({"format":"quorvalent-encrypted-backup","version":)") + std::string(version) +
         R"(,"kdf":"argon2id","salt":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"QUJD")" +
         std::string(extra) + "}";
}

TEST(EncryptedEnvelopeReading, NeedsExactlyItsSixKeysOnce) {
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {envelope_text(), true},
      {envelope_text() + "\n  ", true},
      {envelope_text("", "2"), true},  // read; whether it counts is the import's decision
      {envelope_text(R"(,"extra":1)"), false},
      {envelope_text(R"(,"kdf":"argon2id")"), false},
      {envelope_text("", "-1"), false},
      {envelope_text("", "4294967296"), false},
      {envelope_text("", "\"1\""), false},
      {envelope_text() + "x", false},
      {"\xEF\xBB\xBF" + envelope_text(), false},
      {R"({"format":"quorvalent-encrypted-backup","version":1,"kdf":"argon2id","salt":"","nonce":""})", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_encrypted_envelope(c.text).has_value(), c.readable) << c.text;
}

TEST(EncryptedEnvelopeWriting, IsIndentedWithTwoSpacesInKeyOrderWithoutFinalNewline) {
  EncryptedEnvelope envelope{"quorvalent-encrypted-backup", 1, "argon2id", "c2FsdA==", "bm9uY2U=", "Y2lwaGVy"};
  EXPECT_EQ(write_encrypted_envelope(envelope),
            "{\n  \"format\": \"quorvalent-encrypted-backup\",\n  \"version\": 1,\n  \"kdf\": \"argon2id\",\n"
            "  \"salt\": \"c2FsdA==\",\n  \"nonce\": \"bm9uY2U=\",\n  \"ciphertext\": \"Y2lwaGVy\"\n}");
  const auto back = read_encrypted_envelope(write_encrypted_envelope(envelope));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ciphertext, "Y2lwaGVy");
}

TEST(PortablePayloadForm, WritesCompactlyAndReadsBack) {
  PortablePayload payload;
  payload.settings_json = "{\"format\":\"quorvalent-settings-backup\",\n\"version\":2}";
  payload.profile_secrets.push_back({"p1", "password", SecretString("pä\"ss\\")});
  payload.api_secrets.push_back({"v1", "variable", SecretString("tok\n")});
  const std::string text = write_portable_payload(payload);
  EXPECT_EQ(text, R"({"settingsJson":"{\"format\":\"quorvalent-settings-backup\",\n\"version\":2}",)"
                  R"("profileSecrets":[{"sourceId":"p1","kind":"password","value":"pä\"ss\\"}],)"
                  R"("apiSecrets":[{"sourceId":"v1","kind":"variable","value":"tok\n"}]})");
  const auto back = read_portable_payload(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->settings_json, payload.settings_json);
  ASSERT_EQ(back->profile_secrets.size(), 1u);
  EXPECT_EQ(back->profile_secrets[0].value, "pä\"ss\\");
  ASSERT_EQ(back->api_secrets.size(), 1u);
  EXPECT_EQ(back->api_secrets[0].kind, "variable");
}

TEST(PortablePayloadForm, IgnoresUnknownKeysButRefusesMissingRepeatedAndMistyped) {
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {R"({"settingsJson":"{}","profileSecrets":[],"apiSecrets":[],"more":1})", true},
      {R"({"settingsJson":"{}","profileSecrets":[{"sourceId":"a","kind":"k","value":"v","x":0}],"apiSecrets":[]} )",
       true},
      {R"({"settingsJson":"{}","profileSecrets":[]})", false},
      {R"({"settingsJson":"{}","settingsJson":"{}","profileSecrets":[],"apiSecrets":[]})", false},
      {R"({"settingsJson":"{}","profileSecrets":[{"sourceId":"a","kind":"k"}],"apiSecrets":[]})", false},
      {R"({"settingsJson":"{}","profileSecrets":[{"sourceId":"a","kind":"k","value":1}],"apiSecrets":[]})", false},
      {R"({"settingsJson":{},"profileSecrets":[],"apiSecrets":[]})", false},
      {R"({"settingsJson":"{}","profileSecrets":[],"apiSecrets":[]} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_portable_payload(c.text).has_value(), c.readable) << c.text;
}

}  // namespace
}  // namespace qv

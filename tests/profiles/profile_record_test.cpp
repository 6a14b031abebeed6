// The JSON forms of Profile ("profiles.json" entries and command results) and
// of the ProfileInput argument.
#include <gtest/gtest.h>

#include "json/command_args.h"
#include "json/write.h"
#include "profiles/profile.h"
#include "storage/json_store.h"

namespace qv {
namespace {

constexpr std::string_view kMinimal =
    R"({"id":"a","name":"n","createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00"})";

std::string with(std::string_view extra) {
  std::string text(kMinimal);
  text.insert(text.size() - 1, extra);
  return text;
}

// The reason the reader gives for a stored entry, or "" when it reads.
std::string read_failure(const std::string& text) {
  try {
    json::decode_text<Profile>(text);
    return "";
  } catch (const json::Error& error) {
    return error.reason();
  }
}

TEST(ProfileRecord, MinimalEntryReadsWithDefaultsAndWritesAllKeys) {
  const Profile profile = json::decode_text<Profile>(kMinimal);
  EXPECT_EQ(profile.kind, ProfileKind::Ssh);
  EXPECT_EQ(profile.db_tls_mode, DbTlsMode::Prefer);
  EXPECT_FALSE(profile.has_passphrase || profile.keep_alive || profile.db_read_only);
  EXPECT_EQ(profile.keep_alive_interval_secs, 0u);
  EXPECT_FALSE(profile.port || profile.auth_method || profile.environment || profile.folder_id);
  EXPECT_EQ(json::write_compact(json::encode(profile)),
            R"({"id":"a","name":"n","kind":"ssh","host":null,"port":null,"username":null,"authMethod":null,)"
            R"("privateKeyPath":null,"sshProxyProfileId":null,"hasPassphrase":false,"remoteDir":null,)"
            R"("keepAlive":false,"keepAliveIntervalSecs":0,"bucket":null,"region":null,"accessKeyId":null,)"
            R"("dbEngine":null,"database":null,"dbReadOnly":false,"dbTlsMode":"prefer","dbCaCertificatePath":null,)"
            R"("dbSshProfileId":null,"lastConnectedAt":null,"color":null,"environment":null,"folderId":null,)"
            R"("createdAt":"2024-01-01T00:00:00+00:00","updatedAt":"2024-01-01T00:00:00+00:00"})");
}

TEST(ProfileRecord, StoredEntriesAreReadExactly) {
  struct Case {
    std::string text;
    std::string failure;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","name":"n","createdAt":"t"})", "missing field `updatedAt`"},
      {R"({"name":"n","createdAt":"t"})", "missing field `id`"},
      {with(R"(,"port":null)"), ""},
      {with(R"(,"keepAliveIntervalSecs":null)"), "invalid type: null, expected u32"},
      {with(R"(,"hasPassphrase":null)"), "invalid type: null, expected a boolean"},
      {with(R"(,"port":70000)"), "invalid value: integer `70000`, expected u16"},
      {with(R"(,"port":-1)"), "invalid value: integer `-1`, expected u16"},
      {with(R"(,"port":22.0)"), "invalid type: floating point `22.0`, expected u16"},
      {with(R"(,"keepAliveIntervalSecs":4294967295)"), ""},
      {with(R"(,"kind":"Ssh")"), "unknown variant `Ssh`, expected one of `ssh`, `s3`, `database`"},
      {with(R"(,"kind":" ssh")"), "unknown variant ` ssh`, expected one of `ssh`, `s3`, `database`"},
      {with(R"(,"kind":null)"), "expected value"},
      {with(R"(,"dbTlsMode":"verify-ca")"),
       "unknown variant `verify-ca`, expected one of `disable`, `prefer`, `require`, `verify_ca`, `verify_full`"},
      {with(R"(,"dbTlsMode":null)"), "expected value"},
      {with(R"(,"dbEngine":"oracle")"), "unknown variant `oracle`, expected one of `postgres`, `mysql`, `sqlite`"},
      {with(R"(,"authMethod":7)"), "expected value"},
      {with(R"(,"host":null,"host":"x")"), "duplicate field `host`"},
      {with(R"(,"Host":"x","password":"nunca","extra":{"a":[1]})"), ""},
      {R"(["a","n"])", "invalid type: sequence, expected struct Profile"},
      {"\"perfil\"", "invalid type: string \"perfil\", expected struct Profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string failure = read_failure(c.text);
    EXPECT_EQ(failure, c.failure);
  }
}

TEST(ProfileRecord, UnknownKeysAreDroppedAndTextsKeptAsTheyAre) {
  const Profile profile = json::decode_text<Profile>(with(R"(,"Host":"x","host":"","password":"nunca")"));
  EXPECT_EQ(profile.host, "");
  const std::string written = json::write_compact(json::encode(profile));
  EXPECT_EQ(written.find("Host"), std::string::npos);
  EXPECT_EQ(written.find("nunca"), std::string::npos);
  EXPECT_NE(written.find(R"("host":"")"), std::string::npos);
}

TEST(ProfileRecord, FileFormIndentsEntriesAndKeepsTheKeyOrder) {
  // Keys out of order in the file come back in declaration order.
  const auto profiles = json::decode_text<std::vector<Profile>>(
      R"([{"updatedAt":"u","createdAt":"c","name":"Ação","id":"a","kind":"s3","port":5432}])");
  const std::string text = store_text(profiles);
  EXPECT_EQ(text.substr(0, 34), "[\n  {\n    \"id\": \"a\",\n    \"name\": \"");
  EXPECT_NE(text.find("\"name\": \"Ação\""), std::string::npos);
  EXPECT_NE(text.find("    \"port\": 5432,\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  }\n]"));
  // One bad entry makes the whole file unreadable.
  EXPECT_THROW(json::decode_text<std::vector<Profile>>(std::string("[") + std::string(kMinimal) + "," +
                                                       with(R"(,"dbTlsMode":"VERIFY_CA")") + "]"),
               json::Error);
}

// The rejection text of an `input` argument, or "" when it decodes.
std::string input_rejection(const Json& input) {
  Json payload = Json::object();
  payload["input"] = input;
  try {
    json::CommandArgs("create_profile", payload).get<ProfileInput>("input");
    return "";
  } catch (const json::ShellRejection& rejection) {
    return rejection.text();
  }
}

TEST(ProfileInput, ArgumentDecodingFollowsTheShellReader) {
  const std::string prefix = "invalid args `input` for command `create_profile`: ";
  struct Case {
    Json input;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {Json{{"name", ""}, {"kind", "ssh"}}, ""},
      {Json{{"name", "n"}}, "missing field `kind`"},
      {Json{{"kind", "ssh"}}, "missing field `name`"},
      {Json::object(), "missing field `name`"},
      {Json{{"name", "n"}, {"kind", "SSH"}}, "unknown variant `SSH`, expected one of `ssh`, `s3`, `database`"},
      {Json{{"name", "n"}, {"kind", Json::object()}}, "invalid value: map, expected map with a single key"},
      {Json{{"name", "n"}, {"kind", 1}}, "invalid type: integer `1`, expected string or map"},
      {Json{{"name", nullptr}, {"kind", "ssh"}}, "invalid type: null, expected a string"},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"port", 0}}, ""},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"port", 65536}}, "invalid value: integer `65536`, expected u16"},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"port", -1}}, "invalid value: integer `-1`, expected u16"},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"port", 1.5}}, "invalid type: floating point `1.5`, expected u16"},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"keepAliveIntervalSecs", 4294967296}},
       "invalid value: integer `4294967296`, expected u32"},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"keepAlive", nullptr}}, "invalid type: null, expected a boolean"},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"dbReadOnly", "true"}},
       "invalid type: string \"true\", expected a boolean"},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"dbTlsMode", nullptr}}, "invalid type: null, expected string or map"},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"dbTlsMode", "verifyCa"}},
       "unknown variant `verifyCa`, expected one of `disable`, `prefer`, `require`, `verify_ca`, `verify_full`"},
      {Json{{"name", "n"}, {"kind", "ssh"}, {"id", 5}, {"hasPassphrase", "x"}, {"folderId", 1}, {"Kind", 2}}, ""},
      // Keys are visited in byte order: "dbReadOnly" is read before "port".
      {Json{{"port", -1}, {"name", "n"}, {"kind", "ssh"}, {"dbReadOnly", "x"}},
       "invalid type: string \"x\", expected a boolean"},
      {Json("texto"), "invalid type: string \"texto\", expected struct ProfileInput"},
      {Json::array({"n", "ssh"}), "invalid type: sequence, expected struct ProfileInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const std::string rejection = input_rejection(c.input);
    EXPECT_EQ(rejection, c.failure.empty() ? "" : prefix + c.failure);
  }
}

TEST(ProfileInput, DefaultsAndSecretFields) {
  Json payload = Json::object();
  payload["input"] = Json{{"name", "n"}, {"kind", "database"}, {"password", ""}, {"secretAccessKey", "  "}};
  const ProfileInput input = json::CommandArgs("create_profile", payload).get<ProfileInput>("input");
  EXPECT_EQ(input.db_tls_mode, DbTlsMode::Prefer);
  EXPECT_FALSE(input.keep_alive || input.db_read_only || input.db_engine || input.passphrase);
  EXPECT_EQ(input.keep_alive_interval_secs, 0u);
  EXPECT_FALSE(secret_supplied(input.password));           // empty: not given
  EXPECT_TRUE(secret_supplied(input.secret_access_key));   // spaces are a secret
  EXPECT_FALSE(secret_supplied(input.passphrase));         // absent
}

}  // namespace
}  // namespace qv

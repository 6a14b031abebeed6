// Which texts are secrets, how they move between a record and the credential
// store, and that a rolled-back transaction puts every account back.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace qv::test {
namespace {

TEST(LoneVariableReference, DecidesWhatStaysInTheFile) {
  const struct {
    const char* text;
    bool lone;
  } cases[] = {
      {"{{token}}", true},          {"  {{token}}\t", true},     {"{{ token }}", true},
      {"{{{token}}", true},         {"{{}}", true},              {"Bearer {{token}}", false},
      {"{{a}}{{b}}", false},        {"{{token}} x", false},      {"   ", false},
      {"{token}", false},           {"", false},                 {"{{", false},
      {"\u3000{{token}}\u3000", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lone_variable_reference(c.text), c.lone) << '"' << c.text << '"';
}

// One rule reads a name as secret-like for imports, the history and a send:
// its letters and digits, whatever joins or cases them.
TEST(SecretLookingNames, ReadOverLettersAndDigits) {
  for (const std::string_view name : {"X-API-Key", "api_key", "apikey", "API.KEY", "access_token", "token",
                                      "Set-Cookie", "client secret", "client_secret", "Proxy-Authorization",
                                      "password", "PASSWD", "my.password.1", "tok en"}) {
    EXPECT_TRUE(is_secret_looking_name(name)) << name;
  }
  for (const std::string_view name : {"pwd", "auth", "key", "page", "api", "séc ret", ""}) {
    EXPECT_FALSE(is_secret_looking_name(name)) << name;
  }
}

TEST(UrlSecretMasking, HidesTheUserInfoPasswordAndSecretLookingQueryValues) {
  const struct {
    const char* url;
    const char* masked;
  } cases[] = {
      {"http://user:PW@host/x?access_token=V", "http://user:***@host/x?access_token=***"},
      {"ftp://u:p@ss@host:21/f", "ftp://u:***@host:21/f"},
      {"https://h/x?page=2&Access%5FToken=V&my+secret=S&q=a+b",
       "https://h/x?page=2&Access%5FToken=***&my+secret=***&q=a+b"},
      {"https://h/x?token=V#token=F", "https://h/x?token=***#token=F"},
      {"{{base}}/x?token={{tok}}&password=P", "{{base}}/x?token={{tok}}&password=***"},
      {"http://u:{{pw}}@h/?apikey= {{k}} ", "http://u:{{pw}}@h/?apikey= {{k}} "},
      {"http://user@h/x", "http://user@h/x"},
      {"http://user:@h/?token=&password", "http://user:@h/?token=&password"},
      {"http://h/a?next=http://u:p@x", "http://h/a?next=http://u:p@x"},
      {"http://h/a/b:c@d", "http://h/a/b:c@d"},
      {"https://h/x?api_key=V&x-api-key=W&client_secret=S&page=2",
       "https://h/x?api_key=***&x-api-key=***&client_secret=***&page=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_secrets(c.url, "***"), c.masked) << c.url;
}

class ApiSecrets : public StoreFixture {
 protected:
  CredentialStore& store() { return *credentials_; }
  // The transaction the extractions write through; its changes are kept.
  SecretTransaction& secrets() {
    if (!secrets_) secrets_.emplace(store());
    return *secrets_;
  }
  void TearDown() override {
    if (secrets_) secrets_->commit();
  }
  std::optional<std::string> auth_secret(const std::string& owner, std::string_view kind) {
    return credentials_->value(api_auth_secret_account(owner, kind));
  }

 private:
  std::optional<SecretTransaction> secrets_;
};

TEST_F(ApiSecrets, PlainTokenMovesOutAndAnEmptyFieldKeepsIt) {
  AuthConfig stored = extract_auth_secret(secrets(), "r1", bearer("s3cr3t"));
  EXPECT_EQ(stored, bearer(""));
  EXPECT_EQ(auth_secret("r1", "bearer_token"), "s3cr3t");

  // Saved again with the field left empty: the stored token stays.
  EXPECT_EQ(extract_auth_secret(secrets(), "r1", bearer("")), bearer(""));
  EXPECT_EQ(auth_secret("r1", "bearer_token"), "s3cr3t");

  // Another variant with an empty secret drops the token and stores nothing.
  EXPECT_EQ(extract_auth_secret(secrets(), "r1", basic("ana", "")), basic("ana", ""));
  EXPECT_FALSE(auth_secret("r1", "bearer_token"));
  EXPECT_FALSE(auth_secret("r1", "basic_password"));
}

TEST_F(ApiSecrets, SecretFieldValuesAreStoredOrKeptAsTyped) {
  const struct {
    std::string typed;
    bool kept_in_record;
  } cases[] = {{"{{apiToken}}", true}, {" {{apiToken}} ", true}, {"Bearer {{apiToken}}", false},
               {"{{a}}{{b}}", false},  {"   ", false}};
  for (const auto& c : cases) {
    credentials_->put(api_auth_secret_account("r2", "basic_password"), "older");
    const AuthConfig stored = extract_auth_secret(secrets(), "r2", bearer(c.typed));
    if (c.kept_in_record) {
      EXPECT_EQ(stored, bearer(c.typed)) << c.typed;
      EXPECT_FALSE(auth_secret("r2", "bearer_token")) << c.typed;
    } else {
      EXPECT_EQ(stored, bearer("")) << c.typed;
      EXPECT_EQ(auth_secret("r2", "bearer_token"), c.typed);
    }
    EXPECT_FALSE(auth_secret("r2", "basic_password")) << "other kinds are removed";
  }
}

TEST_F(ApiSecrets, InheritAndNoneRemoveAllFourKinds) {
  for (const AuthConfig& auth : {AuthConfig{AuthConfig::Inherit{}}, AuthConfig{AuthConfig::None{}}}) {
    for (const std::string_view kind : kApiAuthSecretKinds) credentials_->put(api_auth_secret_account("o", kind), "x");
    EXPECT_EQ(extract_auth_secret(secrets(), "o", auth), auth);
    for (const std::string_view kind : kApiAuthSecretKinds) EXPECT_FALSE(auth_secret("o", kind)) << kind;
  }
}

TEST_F(ApiSecrets, VariablesMoveOutKeepOrComeBackAsPlainValues) {
  const std::string account = api_variable_secret_account("v1");
  EXPECT_EQ(extract_variable_secret(secrets(), variable("v1", "k", "abc", true)), variable("v1", "k", "", true));
  EXPECT_EQ(credentials_->value(account), "abc");
  EXPECT_EQ(read_api_variable_value(store(), variable("v1", "k", "", true)), "abc");

  // An empty secret value keeps the stored one.
  EXPECT_EQ(extract_variable_secret(secrets(), variable("v1", "k", "", true)), variable("v1", "k", "", true));
  EXPECT_EQ(credentials_->value(account), "abc");

  // Switched to plain with an empty value: the secret becomes the value.
  EXPECT_EQ(extract_variable_secret(secrets(), variable("v1", "k", "", false)), variable("v1", "k", "abc", false));
  EXPECT_FALSE(credentials_->value(account));

  // Switched to plain with a new value: the value stays, the entry goes.
  credentials_->put(account, "old");
  EXPECT_EQ(extract_variable_secret(secrets(), variable("v1", "k", "new", false)), variable("v1", "k", "new", false));
  EXPECT_FALSE(credentials_->value(account));

  EXPECT_EQ(read_api_variable_value(store(), variable("none", "k", "", true)), "");
  EXPECT_EQ(read_api_variable_value(store(), variable("p", "k", "plain", false)), "plain");
}

TEST_F(ApiSecrets, RollbackRestoresEveryAccountAfterAFailedSecondWrite) {
  credentials_->put(api_variable_secret_account("a"), "before");
  credentials_->fails = [](FaultyCredentialStore::Op op, std::string_view account) {
    return op == FaultyCredentialStore::Op::Write && account == "apiclient-var:b";
  };
  {
    SecretTransaction transaction(store());
    const AppError error = error_of([&] {
      extract_variable_secrets(transaction, {variable("a", "x", "one", true), variable("b", "y", "two", true)});
    });
    EXPECT_EQ(error.kind, AppErrorKind::CredentialStore);
    EXPECT_EQ(credentials_->value("apiclient-var:a"), "one");
  }
  credentials_->fails = nullptr;
  EXPECT_EQ(credentials_->value("apiclient-var:a"), "before");
  EXPECT_FALSE(credentials_->value("apiclient-var:b"));
}

TEST_F(ApiSecrets, ReferencedAccountsAreSortedAndUnique) {
  ApiClientData data = default_api_client_data();
  ApiCollection collection;
  collection.id = "c";
  collection.auth = bearer("");
  collection.variables = {variable("same", "a", "", true), variable("same", "b", "", true),
                          variable("plain", "c", "v", false)};
  data.collections.push_back(collection);
  ApiFolder folder;
  folder.id = "f";
  folder.auth = bearer("{{token}}");  // a reference points at no account
  data.folders.push_back(folder);
  ApiRequest request;
  request.id = "r";
  request.auth = basic("u", "");
  data.requests.push_back(request);
  ApiEnvironment environment;
  environment.variables = {variable("env", "k", "", true)};
  data.environments.push_back(environment);

  EXPECT_EQ(referenced_secret_accounts(data),
            (std::vector<std::string>{"apiclient-auth:c:bearer_token", "apiclient-auth:r:basic_password",
                                      "apiclient-var:env", "apiclient-var:same"}));
}

TEST_F(ApiSecrets, BackupReadersAppendWhatIsStored) {
  credentials_->put(api_auth_secret_account("r", "api_key_value"), "key-value");
  credentials_->put(api_variable_secret_account("v"), "var-value");
  std::vector<ApiSecretItem> items;
  read_api_auth_secret(store(), items, "r", AuthConfig{AuthConfig::ApiKey{"X-Key", "", ApiKeyLocation::Header}});
  read_api_auth_secret(store(), items, "r", AuthConfig{AuthConfig::None{}});
  read_api_variable_secret(store(), items, {variable("v", "k", "", true), variable("missing", "k", "", true)});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].source_id, "r");
  EXPECT_EQ(items[0].value, "key-value");
  EXPECT_EQ(items[0].kind, "api_key_value");
  EXPECT_EQ(items[1].source_id, "v");
  EXPECT_EQ(items[1].value, "var-value");
  EXPECT_EQ(items[1].kind, "variable");
}

}  // namespace
}  // namespace qv::test

// Preparation without a network: URL, headers, authentication, bodies and
// the masked views a preview shows.
#include <gtest/gtest.h>

#include <fstream>

#include "apiclient/http/prepare.h"
#include "http_support.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace qv::test {
namespace {

class ApiPrepare : public ::testing::Test {
 protected:
  PreparedApiRequest prepare() { return prepare_api_request(*secrets_.store, context_, request_, std::nullopt); }
  AppError refusal() {
    return error_of([&] { prepare(); });
  }

  SecretsInMemory secrets_;
  ApiRequestContext context_ = api_context();
  ApiRequest request_ = api_request("GET", "https://api.test/items");
};

TEST_F(ApiPrepare, UnresolvedNamesAreSortedOnceAndTheMethodIsAToken) {
  request_.url = "https://api.test/{{zeta}}/{{alpha}}?q={{zeta}}";
  PreparedApiRequest prepared = prepare();
  EXPECT_EQ(prepared.unresolved_variables, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(prepared.resolved_url_masked, "https://api.test/%7B%7Bzeta%7D%7D/%7B%7Balpha%7D%7D?q={{zeta}}");

  const std::vector<std::pair<std::string, std::string>> methods = {{" PATCH ", "PATCH"}, {"get", "get"}};
  for (const auto& [stored, used] : methods) {
    request_.method = stored;
    EXPECT_EQ(prepare().method, used);
  }
  for (const std::string bad : {"GE T", "{{m}}", "", "  "}) {
    request_.method = bad;
    EXPECT_EQ(refusal().message, "Método HTTP inválido: \"" + bad + "\".");
  }
}

TEST_F(ApiPrepare, UrlFailuresNameTheRenderedText) {
  request_.url = "{{base}}/users";
  EXPECT_EQ(refusal().message, "A URL \"{{base}}/users\" não é válida depois de resolver as variáveis.");
  request_.url = "api.test/users";
  EXPECT_EQ(refusal().kind, AppErrorKind::Validation);
  // A secret host is valid for sending but "[SECRETO]" is no host: the
  // display step fails, and its message stays masked.
  secrets_.put("apiclient-var:h", "internal.example");
  context_.collection.variables = {variable("h", "host", "", true)};
  request_.url = "https://{{host}}/x";
  EXPECT_EQ(refusal().message, "A URL \"https://[SECRETO]/x\" não é válida depois de resolver as variáveis.");
}

TEST_F(ApiPrepare, QueryParametersHeadersAndSecretsInBothViews) {
  secrets_.put("apiclient-var:k", "a b");
  context_.collection.variables = {variable("k", "key", "", true), variable("p", "plain", "visible")};
  context_.collection.headers = {row("Accept", "a")};
  ApiFolder folder;
  folder.id = "f";
  folder.auth = AuthConfig{AuthConfig::Inherit{}};
  folder.headers = {row("ACCEPT", "b")};
  context_.folders = {folder};
  request_.url = "https://api.test/p?x={{key}}#frag";
  request_.params = {row("a b", "{{key}}"), row("c", "2", false), row("  ", "3")};
  request_.headers = {row("X-Key", "{{key}}"), row("X-Plain", "{{plain}}")};

  const PreparedApiRequest prepared = prepare();
  EXPECT_EQ(prepared.url.href(), "https://api.test/p?x=a%20b&a+b=a+b#frag");
  EXPECT_EQ(prepared.resolved_url_masked, "https://api.test/p?x=[SECRETO]&a+b=%5BSECRETO%5D#frag");
  EXPECT_EQ(prepared.headers,
            (std::vector<NameValuePair>{{"ACCEPT", "b"}, {"X-Key", "a b"}, {"X-Plain", "visible"}}));
  EXPECT_EQ(prepared.resolved_headers_masked,
            (std::vector<NameValuePair>{{"ACCEPT", "b"}, {"X-Key", "[SECRETO]"}, {"X-Plain", "visible"}}));
  EXPECT_EQ(prepared.secret_header_names, std::vector<std::string>{"x-key"});
  EXPECT_EQ(prepared.curl_command,
            "curl -X GET 'https://api.test/p?x=[SECRETO]&a+b=%5BSECRETO%5D#frag' -H 'ACCEPT: b' "
            "-H 'X-Key: [SECRETO]' -H 'X-Plain: visible'");
}

TEST_F(ApiPrepare, EffectiveAuthenticationAndItsSecrets) {
  ApiFolder outer{"A", "col", std::nullopt, "A", AuthConfig{AuthConfig::Bearer{""}}, {}, 0};
  ApiFolder inner{"B", "col", std::string("A"), "B", AuthConfig{AuthConfig::Inherit{}}, {}, 0};
  context_.folders = {outer, inner};
  secrets_.put("apiclient-auth:A:bearer_token", "tok-a");
  PreparedApiRequest prepared = prepare();
  EXPECT_EQ(prepared.headers.back(), NameValuePair("Authorization", "Bearer tok-a"));
  EXPECT_EQ(prepared.resolved_headers_masked.back(), NameValuePair("Authorization", "Bearer [SECRETO]"));
  EXPECT_EQ(prepared.secret_header_names, std::vector<std::string>{"authorization"});

  // The nearest folder set to none stops the walk.
  context_.folders[1].auth = AuthConfig{AuthConfig::None{}};
  EXPECT_TRUE(prepare().headers.empty());

  // An explicit Authorization header wins over Bearer; Basic credentials
  // are still given, for the sender to decide.
  context_.folders.clear();
  context_.collection.headers = {row("authorization", "Token x")};
  for (const AuthConfig& auth : {AuthConfig{AuthConfig::Bearer{"t"}}, AuthConfig{AuthConfig::Basic{"u", "p"}}}) {
    request_.auth = auth;
    prepared = prepare();
    EXPECT_EQ(prepared.headers, (std::vector<NameValuePair>{{"authorization", "Token x"}}));
    EXPECT_EQ(prepared.basic_credentials.has_value(), std::holds_alternative<AuthConfig::Basic>(auth.value));
  }
  context_.collection.headers.clear();
  request_.auth = AuthConfig{AuthConfig::Basic{"ana", "pw"}};
  prepared = prepare();
  EXPECT_EQ(prepared.basic_credentials, std::make_pair(std::string("ana"), std::string("pw")));
  EXPECT_TRUE(prepared.headers.empty());
  EXPECT_EQ(prepared.curl_command, "curl -X GET 'https://api.test/items'");
}

TEST_F(ApiPrepare, TheRequestsOwnCredentialsAreMaskedUnlessTypedAsOnePlainVariable) {
  secrets_.put("apiclient-var:s", "hidden 2");
  secrets_.put("apiclient-auth:req:bearer_token", "stored-tok");
  context_.collection.variables = {variable("p", "plainTok", "visible-1"), variable("s", "secTok", "", true)};
  struct Case {
    std::string name;
    AuthConfig auth;
    std::vector<std::string> masked;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"literal bearer", {AuthConfig::Bearer{"tok lit"}}, {"tok lit", "tok%20lit", "tok+lit"}, {}},
      {"stored bearer", {AuthConfig::Bearer{""}}, {"stored-tok"}, {}},
      {"plain variable", {AuthConfig::Bearer{"{{plainTok}}"}}, {}, {"visible-1"}},
      {"secret variable", {AuthConfig::Bearer{" {{secTok}} "}}, {"hidden 2", "hidden+2"}, {}},
      {"text around a plain variable", {AuthConfig::Bearer{"pre-{{plainTok}}"}}, {"pre-visible-1"}, {}},
      {"basic", {AuthConfig::Basic{"ana", "pw"}}, {"ana", "pw", text::base64_encode("ana:pw")}, {}},
      {"basic with a secret password", {AuthConfig::Basic{"{{plainTok}}", "{{secTok}}"}},
       {"hidden 2", text::base64_encode("visible-1:hidden 2")}, {"visible-1"}},
      {"basic of plain variables", {AuthConfig::Basic{"{{plainTok}}", "{{plainTok}}"}}, {},
       {"visible-1", text::base64_encode("visible-1:visible-1")}},
      {"api key in the query", {AuthConfig::ApiKey{"k", "key v/al", ApiKeyLocation::Query}},
       {"key v/al", "key+v%2Fal", "key%20v%2Fal"}, {"k"}},
      {"api key of a plain variable", {AuthConfig::ApiKey{"X-Key", "{{plainTok}}", ApiKeyLocation::Header}}, {},
       {"visible-1"}},
  };
  for (const Case& c : cases) {
    request_.auth = c.auth;
    const SecretMasker masker(prepare().mask_secrets);
    for (const std::string& text : c.masked) EXPECT_EQ(masker.mask(text), "[SECRETO]") << c.name << ": " << text;
    for (const std::string& text : c.shown) EXPECT_EQ(masker.mask(text), text) << c.name << ": " << text;
  }

  // The cURL body is masked with the same list.
  request_.method = "POST";
  request_.auth = AuthConfig{AuthConfig::ApiKey{"k", "kv-1", ApiKeyLocation::Query}};
  request_.body = RequestBody{RequestBody::Text{"key=kv-1"}};
  EXPECT_EQ(prepare().curl_command, "curl -X POST 'https://api.test/items?k=%5BSECRETO%5D' --data-raw 'key=[SECRETO]'");
}

TEST_F(ApiPrepare, DisplayModeShowsOnlyLonePlaceholders) {
  context_.collection.variables = {variable("v", "tok", "visible")};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{tok}}", "Bearer visible"}, {"{{tok}}{{tok}}", "Bearer [SECRETO]"}, {"inline", "Bearer [SECRETO]"},
      {"", "Bearer "}};
  for (const auto& [stored, shown] : cases) {
    request_.auth = AuthConfig{AuthConfig::Bearer{stored}};
    EXPECT_EQ(prepare().resolved_headers_masked.back().second, shown) << stored;
  }
}

TEST_F(ApiPrepare, ApiKeysInQueryAndHeader) {
  secrets_.put("apiclient-auth:req:api_key_value", "k1");
  request_.url = "https://api.test/x?key=old";
  request_.auth = AuthConfig{AuthConfig::ApiKey{"key", "", ApiKeyLocation::Query}};
  PreparedApiRequest prepared = prepare();
  EXPECT_EQ(prepared.url.href(), "https://api.test/x?key=old&key=k1");
  EXPECT_EQ(prepared.resolved_url_masked, "https://api.test/x?key=old&key=%5BSECRETO%5D");

  request_.auth = AuthConfig{AuthConfig::ApiKey{"X-Key", "", ApiKeyLocation::Header}};
  request_.headers = {row("x-KEY", "mine")};
  EXPECT_EQ(prepare().headers, (std::vector<NameValuePair>{{"x-KEY", "mine"}}));
}

TEST_F(ApiPrepare, OAuthWithoutNetworkShowsAMaskedBearer) {
  request_.auth = AuthConfig{AuthConfig::OAuth2ClientCredentials{"{{tokenUrl}}", "{{id}}", "sec", "", ""}};
  const PreparedApiRequest prepared = prepare();
  EXPECT_EQ(prepared.headers.back(), NameValuePair("Authorization", "Bearer [SECRETO]"));
  EXPECT_TRUE(prepared.unresolved_variables.empty());
  EXPECT_TRUE(prepared.token_secrets.empty());
}

TEST_F(ApiPrepare, BodiesAndTheirContentTypes) {
  request_.method = "POST";
  request_.body = RequestBody{RequestBody::Json{"{\"q\":\"it's\"}"}};
  PreparedApiRequest prepared = prepare();
  EXPECT_EQ(prepared.headers.back(), NameValuePair("Content-Type", "application/json"));
  EXPECT_TRUE(prepared.resolved_headers_masked.empty());
  EXPECT_EQ(prepared.curl_command, "curl -X POST 'https://api.test/items' --data-raw '{\"q\":\"it'\\''s\"}'");

  ApiFolder folder{"f", "col", std::nullopt, "f", AuthConfig{AuthConfig::Inherit{}}, {row("content-type", "text/csv")}, 0};
  context_.folders = {folder};
  EXPECT_EQ(prepare().headers, (std::vector<NameValuePair>{{"content-type", "text/csv"}}));
  context_.folders.clear();

  request_.body = RequestBody{RequestBody::Json{""}};
  prepared = prepare();
  EXPECT_EQ(std::get<std::string>(prepared.body), "");
  EXPECT_EQ(prepared.curl_command.find("--data-raw"), std::string::npos);

  request_.body = RequestBody{RequestBody::Graphql{"{ q }", R"({"b":1,"a":{"d":1,"c":2}})"}};
  EXPECT_EQ(std::get<std::string>(prepare().body), R"({"query":"{ q }","variables":{"a":{"c":2,"d":1},"b":1}})");
  for (const std::string bad : {"", "{\"a\":"}) {
    request_.body = RequestBody{RequestBody::Graphql{"q", bad}};
    EXPECT_TRUE(refusal().message.starts_with("As variáveis GraphQL precisam ser um objeto JSON válido: ")) << bad;
  }
  request_.body = RequestBody{RequestBody::Graphql{"q", "[1]"}};
  EXPECT_EQ(refusal().message, "As variáveis GraphQL precisam ser um objeto JSON.");

  request_.body = RequestBody{RequestBody::FormUrlEncoded{{row("a", "1 2"), row("é", "&"), row(" ", "x")}}};
  prepared = prepare();
  EXPECT_EQ(std::get<std::string>(prepared.body), "a=1+2&%C3%A9=%26");
  EXPECT_EQ(prepared.headers.back().second, "application/x-www-form-urlencoded");

  request_.body = RequestBody{RequestBody::Binary{std::nullopt}};
  prepared = prepare();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(prepared.body));
  EXPECT_TRUE(prepared.headers.empty());
}

TEST_F(ApiPrepare, FilesOfMultipartAndBinaryBodies) {
  TempDir dir;
  const std::string photo = (dir.path() / "foto.png").string();
  std::ofstream(photo) << "PNG";
  request_.method = "POST";
  request_.body = RequestBody{RequestBody::MultipartForm{
      {MultipartField{"1", "file", "", photo, true, true}, MultipartField{"2", "text", "v", std::nullopt, true, false},
       MultipartField{"3", "nopath", "", std::nullopt, true, true}}}};
  PreparedApiRequest prepared = prepare();
  const auto& parts = std::get<std::vector<MultipartPart>>(prepared.body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].file_name, "foto.png");
  EXPECT_EQ(parts[0].value, "PNG");
  EXPECT_EQ(parts[1].value, "v");
  EXPECT_TRUE(prepared.headers.empty());

  const std::string missing = (dir.path() / "missing.bin").string();
  request_.body = RequestBody{RequestBody::MultipartForm{{MultipartField{"1", "doc", "", missing, true, true}}}};
  EXPECT_EQ(refusal().message, "Não foi possível ler o arquivo \"" + missing + "\" do campo \"doc\".");
  request_.body = RequestBody{RequestBody::Binary{photo}};
  EXPECT_EQ(std::get<std::string>(prepare().body), "PNG");
  request_.body = RequestBody{RequestBody::Binary{missing}};
  EXPECT_EQ(refusal().message, "Não foi possível ler o arquivo \"" + missing + "\".");
}

}  // namespace
}  // namespace qv::test

// Postman collections and environments turned into the API client's records,
// with secrets left out and noted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_support.h"
#include "text/uuid.h"

namespace qv {
namespace {

using test::conversion_error;
using test::convert_fixture;
using test::convert_text;

using Notes = std::vector<std::string>;

// A collection of the given items (a JSON array text) and optional extra
// root members.
std::string collection_of(std::string_view items, std::string_view extra = "") {
  return R"({"info": {"name": "C", "schema": "https://schema.getpostman.com/json/collection/v2.1.0/"}, "item": )" +
         std::string(items) + std::string(extra) + "}";
}

// The single request of a collection holding one item.
ApiRequest only_request(std::string_view item) {
  const ApiImportData data = convert_text(collection_of("[" + std::string(item) + "]"));
  EXPECT_EQ(data.requests.size(), 1u);
  return data.requests.empty() ? ApiRequest{} : data.requests.front();
}

TEST(PostmanCollection, ConvertsTheFixture) {
  const ApiImportData data = convert_fixture("postman_collection.json");
  EXPECT_EQ(data.source, ApiImportSource::PostmanCollection);
  ASSERT_EQ(data.collections.size(), 1u);
  const ApiCollection& collection = data.collections[0];
  EXPECT_TRUE(text::is_uuid_v4_text(collection.id));
  EXPECT_EQ(collection.name, "Loja");
  EXPECT_EQ(collection.description, "API da loja");
  EXPECT_EQ(collection.auth, AuthConfig{AuthConfig::Bearer{""}});
  EXPECT_EQ(collection.created_at, collection.updated_at);
  ASSERT_EQ(collection.variables.size(), 2u);
  EXPECT_EQ(collection.variables[0].key, "baseUrl");
  EXPECT_EQ(collection.variables[0].value, "https://api.loja.test");
  EXPECT_FALSE(collection.variables[0].secret);
  EXPECT_EQ(collection.variables[1].key, "apiToken");
  EXPECT_EQ(collection.variables[1].value, "");
  EXPECT_TRUE(collection.variables[1].secret);

  ASSERT_EQ(data.folders.size(), 1u);
  const ApiFolder& folder = data.folders[0];
  EXPECT_EQ(folder.name, "Pedidos");
  EXPECT_EQ(folder.collection_id, collection.id);
  EXPECT_EQ(folder.parent_id, std::nullopt);
  EXPECT_EQ(folder.auth, AuthConfig{(AuthConfig::Basic{"ana", ""})});
  EXPECT_EQ(folder.order, 0);

  ASSERT_EQ(data.requests.size(), 2u);
  const ApiRequest& list = data.requests[0];
  EXPECT_EQ(list.name, "Listar");
  EXPECT_EQ(list.folder_id, folder.id);
  EXPECT_EQ(list.method, "POST");
  // The query comes from the array alone, and the fragment goes with it.
  EXPECT_EQ(list.url, "{{baseUrl}}/pedidos");
  ASSERT_EQ(list.params.size(), 2u);
  EXPECT_EQ(list.params[1].key, "access_token");
  EXPECT_EQ(list.params[1].value, "");
  ASSERT_EQ(list.headers.size(), 2u);
  EXPECT_EQ(list.headers[0].key, "Authorization");
  EXPECT_EQ(list.headers[0].value, "");
  EXPECT_FALSE(list.headers[1].enabled);
  EXPECT_EQ(list.body, RequestBody{RequestBody::Json{"{\"a\":1}"}});
  EXPECT_EQ(list.auth, AuthConfig{AuthConfig::Inherit{}});
  EXPECT_EQ(list.settings, ApiRequestSettings{});

  const ApiRequest& upload = data.requests[1];
  EXPECT_EQ(upload.order, 2);  // the request without URL leaves a gap
  EXPECT_EQ(upload.url, "https://api.loja.test/upload?api_key=&x=2");
  const auto& form = std::get<RequestBody::MultipartForm>(upload.body.value);
  ASSERT_EQ(form.fields.size(), 2u);
  EXPECT_TRUE(form.fields[0].is_file);
  EXPECT_EQ(form.fields[0].value, "");
  EXPECT_EQ(form.fields[0].file_path, std::nullopt);
  EXPECT_EQ(form.fields[1].value, "a");

  EXPECT_EQ(data.secrets_omitted, (Notes{"collection: Bearer token", "variável {{apiToken}}", "pasta: senha Basic",
                                         "Listar: parâmetro access_token", "Listar: header Authorization",
                                         "Upload: parâmetro api_key"}));
  EXPECT_EQ(data.incompatible_fields,
            (Notes{"Listar: exemplos de resposta foram reconhecidos, mas o modelo atual não possui uma área de exemplos",
                   "Sem URL: request ignorada porque o export do Postman não informou uma URL"}));
  EXPECT_EQ(data.missing_local_files, (Notes{"Upload: arquivo multipart precisa ser selecionado novamente"}));
  EXPECT_TRUE(data.warnings.empty());
}

TEST(PostmanCollection, BadItemsFailTheWholeConversion) {
  for (const std::string_view items :
       {R"([1])", R"([{}])", R"([{"name": "x"}])",
        R"([{"name": "ok", "request": "https://a.test"}, {"name": "F", "item": [{"item": [{"name": "deep"}]}]}])"}) {
    EXPECT_EQ(conversion_error(collection_of(items)), "Item Postman sem request ou subitens.") << items;
  }
}

TEST(PostmanCollection, UrlForms) {
  struct Case {
    std::string_view request;
    std::string_view url;
    std::size_t params;
  };
  const std::vector<Case> cases = {
      {R"("https://a.test/p?q=1")", "https://a.test/p?q=1", 0},
      {R"({"url": {"raw": "https://a.test/p?q=1&token=abc", "query": []}})", "https://a.test/p", 0},
      {R"({"url": {"raw": "https://a.test/p?a=1&token=abc#frag"}})", "https://a.test/p?a=1&token=#frag", 0},
      {R"({"url": {"raw": "https://a.test/p?token=&secret"}})", "https://a.test/p?token=&secret", 0},
      {R"({"url": {"protocol": "https", "host": ["api", "test", 3]}})", "https://api.test/", 0},
      {R"({"url": {"protocol": "https", "host": ["a"], "path": ["v1", "x"], "query": [{"key": "k"}]}})",
       "https://a/v1/x", 1},
  };
  for (const Case& c : cases) {
    const ApiRequest request = only_request(R"({"name": "R", "request": )" + std::string(c.request) + "}");
    EXPECT_EQ(request.url, c.url) << c.request;
    EXPECT_EQ(request.params.size(), c.params) << c.request;
  }
}

TEST(PostmanCollection, RequestsWithoutUrlAreSkippedWithTheirNotes) {
  const ApiImportData data = convert_text(collection_of(
      R"([{"name": "F", "item": [{"name": "A", "request": {"url": {}}},
                                   {"name": "B", "request": {"url": {"protocol": "https", "host": "a.test"}}},
                                   {"name": "C", "request": "https://a.test"}]}])"));
  ASSERT_EQ(data.requests.size(), 1u);
  EXPECT_EQ(data.requests[0].order, 2);
  EXPECT_EQ(data.warnings, (Notes{"Request sem URL reconhecível."}));
  EXPECT_EQ(data.incompatible_fields,
            (Notes{"A: request ignorada porque o export do Postman não informou uma URL",
                   "B: request ignorada porque o export do Postman não informou uma URL"}));
}

TEST(PostmanCollection, MethodNameAndFolderPrecedence) {
  const ApiRequest plain = only_request(R"({"request": "https://a.test"})");
  EXPECT_EQ(plain.name, "Request");
  EXPECT_EQ(plain.method, "GET");
  EXPECT_EQ(plain.body, RequestBody{RequestBody::None{}});
  EXPECT_EQ(only_request(R"({"request": {"url": "u", "method": "  "}})").method, "GET");
  EXPECT_EQ(only_request(R"({"request": {"url": "u", "method": "straße"}})").method, "STRASSE");

  const ApiImportData data =
      convert_text(collection_of(R"([{"name": " ", "item": [], "request": "https://a.test"}])"));
  EXPECT_TRUE(data.requests.empty());
  ASSERT_EQ(data.folders.size(), 1u);
  EXPECT_EQ(data.folders[0].name, "Pasta");
  EXPECT_EQ(data.folders[0].auth, AuthConfig{AuthConfig::Inherit{}});
  const ApiImportData unnamed = convert_text(R"({"info": {"name": " ", "schema": "schema.getpostman.com"}, "item": []})");
  EXPECT_EQ(unnamed.collections[0].name, "Postman");
  EXPECT_EQ(unnamed.collections[0].auth, AuthConfig{AuthConfig::None{}});
}

TEST(PostmanCollection, Bodies) {
  struct Case {
    std::string_view body;
    RequestBody expected;
    Notes incompatible;
    Notes missing;
  };
  const std::vector<Case> cases = {
      {R"({"mode": "raw", "raw": "x", "options": {"raw": {"language": "JSON"}}})", {RequestBody::Text{"x"}}, {}, {}},
      {R"({"mode": "raw", "raw": "<a/>", "options": {"raw": {"language": "xml"}}})", {RequestBody::Xml{"<a/>"}}, {}, {}},
      {R"({"mode": "raw"})", {RequestBody::Text{""}}, {}, {}},
      {R"({"mode": ""})", {RequestBody::None{}}, {}, {}},
      {R"({"mode": "graphql", "graphql": {"query": "{a}"}})", {RequestBody::None{}},
       {"R: body Postman 'graphql' não suportado"}, {}},
      {R"({"mode": "file", "file": {"src": "/etc/passwd"}})", {RequestBody::Binary{}}, {},
       {"R: body binário precisa ser selecionado novamente"}},
      {R"({"mode": "urlencoded", "urlencoded": {}})", {RequestBody::FormUrlEncoded{}}, {}, {}},
  };
  for (const Case& c : cases) {
    const ApiImportData data = convert_text(
        collection_of(R"([{"name": "R", "request": {"url": "u", "body": )" + std::string(c.body) + "}}]"));
    ASSERT_EQ(data.requests.size(), 1u) << c.body;
    EXPECT_EQ(data.requests[0].body, c.expected) << c.body;
    EXPECT_EQ(data.incompatible_fields, c.incompatible) << c.body;
    EXPECT_EQ(data.missing_local_files, c.missing) << c.body;
  }

  // Url-encoded fields keep every row and value, secret-like names included.
  const ApiRequest form = only_request(
      R"({"request": {"url": "u", "body": {"mode": "urlencoded", "urlencoded": [{"key": "password", "value": "p"}, {"key": ""}]}}})");
  const auto& fields = std::get<RequestBody::FormUrlEncoded>(form.body.value).fields;
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].value, "p");
}

TEST(PostmanCollection, Auth) {
  struct Case {
    std::string_view auth;
    AuthConfig request_auth;
    AuthConfig collection_auth;
    std::string_view note;  // with the owner label as "{}"
  };
  const std::vector<Case> cases = {
      {R"({"type": "oauth2", "oauth2": []})", {AuthConfig::Inherit{}}, {AuthConfig::None{}}, "{}: autenticação oauth2 omitida"},
      {R"({"type": "noauth"})", {AuthConfig::None{}}, {AuthConfig::None{}}, ""},
      {R"({"type": ""})", {AuthConfig::Inherit{}}, {AuthConfig::None{}}, ""},
      {R"({"type": "basic", "basic": [{"key": "username", "value": "u"}, {"key": "password", "value": ""}]})",
       {AuthConfig::Basic{"u", ""}}, {AuthConfig::Basic{"u", ""}}, ""},
      {R"({"type": "basic", "basic": {"username": "u", "password": "p"}})", {AuthConfig::Basic{"", ""}},
       {AuthConfig::Basic{"", ""}}, ""},
      {R"({"type": "apikey", "apikey": [{"key": "key", "value": "X-K"}, {"key": "value", "value": "v"}, {"key": "in", "value": "QUERY"}]})",
       {AuthConfig::ApiKey{"X-K", "", ApiKeyLocation::Query}}, {AuthConfig::ApiKey{"X-K", "", ApiKeyLocation::Query}},
       "{}: API key"},
      {R"({"type": "apikey", "apikey": [{"key": "key", "value": "X-K"}]})",
       {AuthConfig::ApiKey{"X-K", "", ApiKeyLocation::Header}}, {AuthConfig::ApiKey{"X-K", "", ApiKeyLocation::Header}},
       ""},
      {R"({"type": "bearer", "bearer": [7, {"key": "token", "value": 5}, {"key": "token", "value": "t"}]})",
       {AuthConfig::Bearer{""}}, {AuthConfig::Bearer{""}}, ""},
  };
  const auto note_for = [](std::string_view note, std::string_view owner) {
    if (note.empty()) return Notes{};
    std::string text(note);
    text.replace(text.find("{}"), 2, owner);
    return Notes{text};
  };
  for (const Case& c : cases) {
    const ApiImportData on_request = convert_text(
        collection_of(R"([{"name": "R", "request": {"url": "u", "auth": )" + std::string(c.auth) + "}}]"));
    EXPECT_EQ(on_request.requests.at(0).auth, c.request_auth) << c.auth;
    EXPECT_EQ(on_request.secrets_omitted, note_for(c.note, "request")) << c.auth;
    const ApiImportData on_collection = convert_text(collection_of("[]", R"(, "auth": )" + std::string(c.auth)));
    EXPECT_EQ(on_collection.collections.at(0).auth, c.collection_auth) << c.auth;
    EXPECT_EQ(on_collection.secrets_omitted, note_for(c.note, "collection")) << c.auth;
  }
}

TEST(PostmanEnvironment, ConvertsTheFixture) {
  const ApiImportData data = convert_fixture("postman_environment.json");
  EXPECT_EQ(data.source, ApiImportSource::PostmanEnvironment);
  ASSERT_EQ(data.environments.size(), 1u);
  const ApiEnvironment& environment = data.environments[0];
  EXPECT_EQ(environment.name, "Produção");
  EXPECT_EQ(environment.created_at, environment.updated_at);
  ASSERT_EQ(environment.variables.size(), 3u);
  EXPECT_EQ(environment.variables[0].value, "api.test");
  EXPECT_EQ(environment.variables[1].key, "client_secret");
  EXPECT_TRUE(environment.variables[1].secret);
  EXPECT_EQ(environment.variables[1].value, "");
  EXPECT_TRUE(environment.variables[2].secret);
  EXPECT_EQ(data.secrets_omitted, (Notes{"variável {{client_secret}}"}));
  EXPECT_TRUE(data.collections.empty());

  const ApiImportData unnamed = convert_text(R"({"_postman_variable_scope": "environment", "values": 3})");
  EXPECT_EQ(unnamed.environments.at(0).name, "Ambiente importado");
  EXPECT_TRUE(unnamed.environments.at(0).variables.empty());
}

}  // namespace
}  // namespace qv

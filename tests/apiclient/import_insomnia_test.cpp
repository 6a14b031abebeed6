// Insomnia v4 exports and v5 collection and environment files turned into
// the API client's records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_support.h"

namespace qv {
namespace {

using test::conversion_error;
using test::convert_fixture;
using test::convert_text;

using Notes = std::vector<std::string>;

std::vector<std::string> keys_of(const std::vector<ApiVariable>& variables) {
  std::vector<std::string> keys;
  for (const ApiVariable& variable : variables) keys.push_back(variable.key + "=" + variable.value);
  return keys;
}

std::string v4_of(std::string_view resources) {
  return R"({"__export_format": 4, "resources": [)" + std::string(resources) + "]}";
}

TEST(InsomniaV4, ConvertsTheFixture) {
  const ApiImportData data = convert_fixture("insomnia_v4.json");
  EXPECT_EQ(data.source, ApiImportSource::Insomnia);
  ASSERT_EQ(data.collections.size(), 1u);
  const ApiCollection& collection = data.collections[0];
  EXPECT_EQ(collection.name, "Serviço");
  EXPECT_EQ(collection.description, "Descrição");
  EXPECT_EQ(collection.auth, AuthConfig{AuthConfig::None{}});
  // The base environment and the one below it both feed the collection, in
  // file order, keys in byte order inside each.
  EXPECT_EQ(keys_of(collection.variables), (Notes{"host=a.test", "port=", "apiToken=", "host=b.test"}));

  ASSERT_EQ(data.folders.size(), 2u);
  const ApiFolder& outer = data.folders[0];
  const ApiFolder& inner = data.folders[1];
  EXPECT_EQ(outer.order, -120);
  EXPECT_EQ(inner.order, 0);
  EXPECT_EQ(inner.parent_id, outer.id);
  EXPECT_EQ(outer.parent_id, std::nullopt);
  EXPECT_EQ(inner.collection_id, collection.id);

  ASSERT_EQ(data.requests.size(), 2u);
  const ApiRequest& create = data.requests[0];
  EXPECT_EQ(create.folder_id, inner.id);
  EXPECT_EQ(create.method, "PATCH");
  EXPECT_EQ(create.url, "https://a.test/itens");
  ASSERT_EQ(create.params.size(), 2u);
  EXPECT_EQ(create.params[1].value, "");
  ASSERT_EQ(create.headers.size(), 1u);
  EXPECT_EQ(create.auth, AuthConfig{(AuthConfig::Basic{"u", ""})});
  EXPECT_EQ(create.body, RequestBody{RequestBody::Json{"{}"}});
  // A parent that names nothing: the first collection, at the top.
  EXPECT_EQ(data.requests[1].collection_id, collection.id);
  EXPECT_EQ(data.requests[1].folder_id, std::nullopt);

  ASSERT_EQ(data.environments.size(), 1u);
  EXPECT_EQ(data.environments[0].name, "Ambiente");
  EXPECT_EQ(keys_of(data.environments[0].variables), (Notes{"a=1", "b=2"}));
  EXPECT_EQ(data.secrets_omitted, (Notes{"variável {{apiToken}}", "Criar: parâmetro token", "Criar: header X-Api-Key",
                                         "request: senha Basic"}));
  EXPECT_TRUE(data.warnings.empty());
  EXPECT_TRUE(data.incompatible_fields.empty());
}

TEST(InsomniaV4, WithoutWorkspaceEverythingGoesIntoOneCollection) {
  const ApiImportData data = convert_text(v4_of(
      R"({"_id": "g", "_type": "request_group"}, {"_type": "request", "parentId": "g", "url": "u", "metaSortKey": 1e3})"));
  ASSERT_EQ(data.collections.size(), 1u);
  EXPECT_EQ(data.collections[0].name, "Insomnia");
  EXPECT_EQ(data.folders.at(0).name, "Pasta");
  EXPECT_EQ(data.requests.at(0).folder_id, data.folders[0].id);
  EXPECT_EQ(data.requests.at(0).order, 0);
}

TEST(InsomniaV4, RequestWithoutUrlFailsThePreview) {
  EXPECT_EQ(conversion_error(v4_of(R"({"_type": "workspace"}, {"_type": "request", "name": "x"})")),
            "A importação contém request sem nome, método ou URL.");
}

TEST(InsomniaV4, ParentChainsBeyondTheStepLimitFallBackToTheFirstCollection) {
  // Two workspaces; a chain of groups 70 deep under the second one.
  std::string resources = R"({"_id": "w1", "_type": "workspace", "name": "A"}, {"_id": "w2", "_type": "workspace", "name": "B"})";
  std::string parent = "w2";
  for (int i = 0; i < 70; ++i) {
    const std::string id = "g" + std::to_string(i);
    resources += R"(, {"_id": ")" + id + R"(", "_type": "request_group", "parentId": ")" + parent + R"("})";
    parent = id;
  }
  const ApiImportData data = convert_text(v4_of(resources));
  const std::string& first = data.collections[0].id;
  const std::string& second = data.collections[1].id;
  EXPECT_EQ(data.folders[0].collection_id, second);
  EXPECT_EQ(data.folders[63].collection_id, second);  // its workspace is met at the 64th step
  EXPECT_EQ(data.folders[64].collection_id, first);
  EXPECT_EQ(data.folders[69].collection_id, first);
}

TEST(InsomniaV4, GroupLoopsAreRefusedAndSharedIdsGetTheirOwnFolders) {
  for (const std::string_view loop :
       {R"({"_id": "g", "_type": "request_group", "parentId": "g"})",
        R"({"_id": "a", "_type": "request_group", "parentId": "b"}, {"_id": "b", "_type": "request_group", "parentId": "a"})"}) {
    EXPECT_EQ(conversion_error(v4_of(loop)), "A hierarquia importada é inválida.") << loop;
  }
  const ApiImportData twins = convert_text(v4_of(
      R"({"_id": "g", "_type": "request_group", "name": "A"}, {"_id": "g", "_type": "request_group", "name": "B"},
         {"_type": "request", "parentId": "g", "url": "u"})"));
  ASSERT_EQ(twins.folders.size(), 2u);
  EXPECT_NE(twins.folders[0].id, twins.folders[1].id);
  EXPECT_EQ(twins.requests.at(0).folder_id, twins.folders[1].id);
}

TEST(InsomniaV4, Bodies) {
  struct Case {
    std::string_view body;
    RequestBody expected;
    Notes missing;
  };
  const std::vector<Case> cases = {
      {R"({"fileName": "/tmp/x", "params": []})", {RequestBody::Binary{}}, {"R: arquivo local precisa ser selecionado novamente"}},
      {R"({"mimeType": "application/json", "text": ""})", {RequestBody::None{}}, {}},
      {R"({"mimeType": "text/XML", "text": "<a/>"})", {RequestBody::Xml{"<a/>"}}, {}},
      {R"({"text": "plain"})", {RequestBody::Text{"plain"}}, {}},
      {R"({"mimeType": "application/x-www-form-urlencoded", "params": [{"name": "a", "value": "1", "disabled": true},
           {"name": "", "type": "file", "fileName": "/tmp/f", "value": "v"}]})",
       {RequestBody::MultipartForm{{{"", "a", "1", std::nullopt, false, false}, {"", "", "", std::nullopt, true, true}}}},
       {"R: arquivo multipart precisa ser selecionado novamente"}},
  };
  for (const Case& c : cases) {
    const ApiImportData data = convert_text(
        v4_of(R"({"_type": "request", "name": "R", "url": "u", "body": )" + std::string(c.body) + "}"));
    RequestBody body = data.requests.at(0).body;
    if (auto* form = std::get_if<RequestBody::MultipartForm>(&body.value)) {
      for (MultipartField& field : form->fields) field.id.clear();  // fresh ids are not compared
    }
    EXPECT_EQ(body, c.expected) << c.body;
    EXPECT_EQ(data.missing_local_files, c.missing) << c.body;
  }
}

TEST(InsomniaV4, Auth) {
  struct Case {
    std::string_view auth;
    AuthConfig expected;
    Notes notes;
  };
  const std::vector<Case> cases = {
      {R"({"type": "bearer", "token": "t"})", {AuthConfig::Bearer{""}}, {"request: Bearer token"}},
      {R"({"type": "bearer"})", {AuthConfig::Bearer{""}}, {}},
      {R"({"basic": {"username": "u", "password": "p"}})", {AuthConfig::Basic{"u", ""}}, {"request: senha Basic"}},
      {R"({"type": "Bearer", "token": "t"})", {AuthConfig::Inherit{}}, {}},
      {R"({"type": "none"})", {AuthConfig::None{}}, {}},
      {R"({})", {AuthConfig::Inherit{}}, {}},
  };
  for (const Case& c : cases) {
    const ApiImportData data = convert_text(
        v4_of(R"({"_type": "request", "url": "u", "authentication": )" + std::string(c.auth) + "}"));
    EXPECT_EQ(data.requests.at(0).auth, c.expected) << c.auth;
    EXPECT_EQ(data.secrets_omitted, c.notes) << c.auth;
  }
}

TEST(InsomniaV5, ConvertsTheCollectionFixture) {
  const ApiImportData data = convert_fixture("insomnia_v5_collection.yaml");
  ASSERT_EQ(data.collections.size(), 1u);
  const ApiCollection& collection = data.collections[0];
  EXPECT_EQ(collection.name, "Catálogo");
  EXPECT_EQ(collection.description, "Da meta");
  EXPECT_EQ(keys_of(collection.variables), (Notes{"a=1", "b=2", "host=api.test", "port=8080"}));

  ASSERT_EQ(data.folders.size(), 1u);
  const ApiFolder& folder = data.folders[0];
  EXPECT_EQ(folder.auth, AuthConfig{AuthConfig::Bearer{""}});
  ASSERT_EQ(folder.headers.size(), 1u);
  EXPECT_EQ(folder.headers[0].value, "");

  ASSERT_EQ(data.requests.size(), 2u);
  const ApiRequest& list = data.requests[0];
  EXPECT_EQ(list.folder_id, folder.id);
  EXPECT_EQ(list.method, "GET");
  EXPECT_EQ(list.url, "https://api.test/produtos?token=&page=2");
  ASSERT_EQ(list.params.size(), 1u);
  EXPECT_EQ(list.params[0].value, "2");
  EXPECT_EQ(list.order, 0);
  EXPECT_EQ(data.requests[1].order, 5);

  EXPECT_EQ(data.secrets_omitted,
            (Notes{"request: Bearer token", "Produtos: header Cookie", "Listar: parâmetro token"}));
  EXPECT_EQ(data.incompatible_fields, (Notes{"Listar: scripts do Insomnia foram omitidos por segurança",
                                             "Sem URL: request ignorada porque o export do Insomnia não informou uma URL",
                                             "Request: request ignorada porque o export do Insomnia não informou uma URL"}));
}

TEST(InsomniaV5, ConvertsTheEnvironmentFixture) {
  const ApiImportData data = convert_fixture("insomnia_v5_environment.yaml");
  ASSERT_EQ(data.environments.size(), 1u);
  EXPECT_TRUE(data.collections.empty());
  EXPECT_EQ(data.environments[0].name, "Staging");
  EXPECT_EQ(keys_of(data.environments[0].variables), (Notes{"host=", "plain=42"}));
  EXPECT_TRUE(data.environments[0].variables[0].secret);
  EXPECT_EQ(data.secrets_omitted, (Notes{"variável {{host}}"}));
}

TEST(InsomniaV5, ItemsAndSortKeys) {
  const ApiImportData data = convert_text(R"(
type: collection.insomnia.rest/5.0
collection:
  - name: A
    url: https://a.test
    children: null
    parameters: 3
    queryParameters: [{name: q, value: "1"}]
  - name: B
    url: https://a.test
    meta: {sortKey: 1.5}
    metaSortKey: 9
  - name: C
    url: https://a.test
    metaSortKey: -4
  - name: D
    requests:
      - url: https://a.test/d
        scripts: null
  - name: E
    children: {}
    requests: []
    url: https://a.test/e
)");
  EXPECT_EQ(data.collections.at(0).name, "Insomnia");
  ASSERT_EQ(data.requests.size(), 5u);
  EXPECT_TRUE(data.requests[0].params.empty());  // only the first parameters key counts
  EXPECT_EQ(data.requests[1].order, 1);
  EXPECT_EQ(data.requests[2].order, -4);
  EXPECT_EQ(data.requests[3].folder_id, data.folders.at(0).id);
  EXPECT_EQ(data.requests[4].name, "E");  // `children` that is not an array makes a request
  EXPECT_EQ(data.incompatible_fields, (Notes{"Request: scripts do Insomnia foram omitidos por segurança"}));
}

TEST(InsomniaV5, VariableShapes) {
  struct Case {
    std::string_view environments;
    Notes variables;
  };
  const std::vector<Case> cases = {
      {"[{data: {x: 1}}, {value: {y: true}}]", {"x=1", "y=true"}},
      {"{data: 5, k: {value: v}}", {"k=v"}},
      {"{value: {o: {a: [1, 2]}}, data: null}", {}},
      {"{value: {o: {a: [1, 2]}, n: null}}", {"n=", "o={\"a\":[1,2]}"}},
      {"{r: {value: 1, private: true}, s: 3}", {"r="}},
      {"text", {}},
  };
  for (const Case& c : cases) {
    const ApiImportData data = convert_text("type: collection.insomnia.rest/5.0\ncollection: []\nenvironments: " +
                                            std::string(c.environments) + "\n");
    EXPECT_EQ(keys_of(data.collections.at(0).variables), c.variables) << c.environments;
  }
}

}  // namespace
}  // namespace qv

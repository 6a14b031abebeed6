// The native collection file: its checks, its two readers and the export,
// which never writes a literal secret.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/data.h"
#include "import_support.h"
#include "json/forms.h"
#include "text/uuid.h"

namespace qv {
namespace {

using test::error_of;
using Notes = std::vector<std::string>;

KeyValueItem row(std::string key, std::string value) { return {"row-" + key, std::move(key), std::move(value), true, std::nullopt}; }

// A store holding one collection "c" with a folder tree and two requests, and
// another collection that the export must leave out.
ApiClientData sample_store() {
  ApiClientData data = default_api_client_data();
  ApiCollection collection;
  collection.id = "c";
  collection.name = "Loja";
  collection.auth.value = AuthConfig::Bearer{"  {{token}}  "};
  collection.headers = {row("Authorization", "Bearer literal"), row("Accept", "*/*")};
  collection.variables = {{"v1", "host", "a.test", false, std::nullopt},
                          {"v2", "senha", "p", true, std::nullopt},
                          {"v3", "apiToken", "t", false, std::nullopt}};
  collection.created_at = "2026-01-01T00:00:00+00:00";
  collection.updated_at = collection.created_at;
  data.collections.push_back(collection);
  ApiCollection other = collection;
  other.id = "other";
  data.collections.push_back(other);

  // The child comes before its parent in the list.
  data.folders.push_back({"f2", "c", "f1", "Filha", {AuthConfig::Basic{"ana", "pw"}}, {row("X-Api-Key", "{{k}}")}, 1});
  data.folders.push_back({"f1", "c", std::nullopt, "Mãe", {AuthConfig::ApiKey{"K", "{{a}}{{b}}", ApiKeyLocation::Query}}, {}, 0});
  data.folders.push_back({"fo", "other", std::nullopt, "Outra", {AuthConfig::Inherit{}}, {}, 0});

  ApiRequest request;
  request.id = "r1";
  request.collection_id = "c";
  request.folder_id = "f2";
  request.name = "Criar";
  request.method = "POST";
  request.url = "https://a.test/x?access_token=abc&page=1";
  request.params = {row("api_key", "literal"), row("page", "1")};
  request.headers = {row("Cookie", "{{cookie}}")};
  request.auth.value = AuthConfig::OAuth2ClientCredentials{"https://idp/token", "id", "sec", "", ""};
  request.body.value = RequestBody::MultipartForm{{{"m1", "foto", "", "/home/ana/foto.png", true, true},
                                                   {"m2", "texto", "v", "/tmp/x", true, false}}};
  request.local_variables = {{"lv", "segredo", "x", true, std::nullopt}};
  request.created_at = "2026-01-02T00:00:00+00:00";
  request.updated_at = request.created_at;
  data.requests.push_back(request);
  ApiRequest binary = request;
  binary.id = "r2";
  binary.folder_id.reset();
  binary.name = "Enviar";
  binary.params.clear();
  binary.headers.clear();
  binary.local_variables.clear();
  binary.auth.value = AuthConfig::Bearer{"literal"};
  binary.body.value = RequestBody::Binary{"/home/ana/dump.bin"};
  data.requests.push_back(binary);
  ApiRequest elsewhere = binary;
  elsewhere.id = "ro";
  elsewhere.collection_id = "other";
  data.requests.push_back(elsewhere);
  return data;
}

TEST(CollectionExport, LeavesNoLiteralSecretAndKeepsTheStructure) {
  const ApiClientData store = sample_store();
  const ApiCollectionBundle bundle = build_export_bundle(store, "c");
  EXPECT_EQ(bundle.schema_version, 1u);
  EXPECT_EQ(bundle.format, "quorvalent-api-collection");
  EXPECT_TRUE(bundle.secrets_excluded);
  EXPECT_EQ(bundle.collection.id, "c");
  EXPECT_EQ(bundle.collection.created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(bundle.collection.auth, AuthConfig{AuthConfig::Bearer{"  {{token}}  "}});
  EXPECT_EQ(bundle.collection.headers[0].value, "");
  EXPECT_EQ(bundle.collection.headers[1].value, "*/*");
  EXPECT_NE(bundle.collection.headers[1].id, "row-Accept");
  // Collection variables keep their ids; secret ones and secret-like names lose their values.
  EXPECT_EQ(bundle.collection.variables[0], store.collections[0].variables[0]);
  EXPECT_EQ(bundle.collection.variables[1].value, "");
  EXPECT_TRUE(bundle.collection.variables[1].secret);
  EXPECT_EQ(bundle.collection.variables[2].value, "");

  ASSERT_EQ(bundle.folders.size(), 2u);
  EXPECT_EQ(bundle.folders[0].id, "f2");
  EXPECT_EQ(bundle.folders[0].auth, AuthConfig{(AuthConfig::Basic{"ana", ""})});
  EXPECT_EQ(bundle.folders[0].headers[0].value, "{{k}}");
  EXPECT_EQ(bundle.folders[1].auth, AuthConfig{(AuthConfig::ApiKey{"K", "", ApiKeyLocation::Query})});

  ASSERT_EQ(bundle.requests.size(), 2u);
  const ApiRequest& request = bundle.requests[0];
  EXPECT_EQ(request.url, "https://a.test/x?access_token=&page=1");
  EXPECT_EQ(request.params[0].value, "");
  EXPECT_EQ(request.params[1].value, "1");
  EXPECT_EQ(request.headers[0].value, "{{cookie}}");
  EXPECT_EQ(std::get<AuthConfig::OAuth2ClientCredentials>(request.auth.value).client_secret, "");
  EXPECT_EQ(std::get<AuthConfig::OAuth2ClientCredentials>(request.auth.value).client_id, "id");
  const auto& fields = std::get<RequestBody::MultipartForm>(request.body.value).fields;
  EXPECT_EQ(fields[0].file_path, std::nullopt);
  EXPECT_EQ(fields[1].file_path, std::nullopt);
  EXPECT_NE(fields[0].id, "m1");
  EXPECT_EQ(request.local_variables[0].value, "");
  EXPECT_NE(request.local_variables[0].id, "lv");
  EXPECT_EQ(bundle.requests[1].body, RequestBody{RequestBody::Binary{}});
  EXPECT_EQ(bundle.requests[1].auth, AuthConfig{AuthConfig::Bearer{""}});

  // Exported twice: records keep their ids, rows get new ones each time.
  const ApiCollectionBundle again = build_export_bundle(store, "c");
  EXPECT_EQ(again.requests[0].id, "r1");
  EXPECT_NE(again.requests[0].params[0].id, request.params[0].id);

  const AppError missing = error_of([&] { build_export_bundle(store, "C"); });
  EXPECT_EQ(missing.kind, AppErrorKind::NotFound);
  EXPECT_EQ(missing.message, "\"collection\" não foi encontrado.");
}

TEST(CollectionExport, WrittenFormIsIndentedWithEveryKey) {
  ApiClientData store = default_api_client_data();
  store.collections.push_back({"c", "Vazia", std::nullopt, {AuthConfig::None{}}, {}, {}, "t", "t"});
  const std::string text = serialize_collection_bundle(build_export_bundle(store, "c"));
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"format\": \"quorvalent-api-collection\",\n"
                               "  \"secretsExcluded\": true,\n  \"collection\": {\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\"folders\": [],\n  \"requests\": []\n}")) << text;
}

ApiCollectionBundle valid_bundle() {
  ApiCollectionBundle bundle = build_export_bundle(sample_store(), "c");
  return bundle;
}

TEST(CollectionValidation, ChecksInOrder) {
  struct Case {
    std::string_view what;
    std::function<void(ApiCollectionBundle&)> change;
    std::string_view message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](ApiCollectionBundle&) {}, ""},
      {"secrets not excluded", [](ApiCollectionBundle& b) { b.secrets_excluded = false; }, ""},
      {"empty url", [](ApiCollectionBundle& b) { b.requests[0].url = ""; }, ""},
      {"version before format",
       [](ApiCollectionBundle& b) {
         b.schema_version = 2;
         b.format = "x";
       },
       "schemaVersion inválido: esperado 1, recebido 2."},
      {"format case", [](ApiCollectionBundle& b) { b.format = "Quorvalent-api-collection"; },
       "O arquivo não é uma collection do Quorvalent."},
      {"collection name", [](ApiCollectionBundle& b) { b.collection.name = " \t"; },
       "A collection importada não possui nome."},
      {"folder blank before later ids",
       [](ApiCollectionBundle& b) {
         b.folders[0].name = "";
         b.folders[1].id = "c";
       },
       "A estrutura de pastas da importação é inválida."},
      {"folder id equals collection id", [](ApiCollectionBundle& b) { b.folders[1].id = "c"; },
       "O arquivo contém IDs duplicados."},
      {"missing parent", [](ApiCollectionBundle& b) { b.folders[1].parent_id = "nada"; },
       "A pasta pai informada não existe no arquivo."},
      {"own parent", [](ApiCollectionBundle& b) { b.folders[1].parent_id = "f1"; },
       "A importação contém um ciclo de pastas."},
      {"two-folder loop", [](ApiCollectionBundle& b) { b.folders[1].parent_id = "f2"; },
       "A importação contém um ciclo de pastas."},
      {"request method", [](ApiCollectionBundle& b) { b.requests[0].method = " "; },
       "A estrutura de requisições da importação é inválida."},
      {"request folder", [](ApiCollectionBundle& b) { b.requests[0].folder_id = "nada"; },
       "A estrutura de requisições da importação é inválida."},
      {"request id equals folder id", [](ApiCollectionBundle& b) { b.requests[1].id = "f1"; },
       "O arquivo contém IDs duplicados."},
  };
  for (const Case& c : cases) {
    ApiCollectionBundle bundle = valid_bundle();
    c.change(bundle);
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_api_collection_bundle(bundle)) << c.what;
    } else {
      EXPECT_EQ(error_of([&] { validate_api_collection_bundle(bundle); }).message, c.message) << c.what;
    }
  }
}

TEST(CollectionValidation, ALongChainOfFoldersIsCheckedOnce) {
  ApiCollectionBundle bundle = valid_bundle();
  bundle.folders.clear();
  bundle.requests.clear();
  for (int i = 0; i < 20000; ++i) {
    bundle.folders.push_back({"f" + std::to_string(i), "c",
                              i ? std::optional<std::string>("f" + std::to_string(i - 1)) : std::nullopt, "F",
                              {AuthConfig::Inherit{}}, {}, 0});
  }
  EXPECT_NO_THROW(validate_api_collection_bundle(bundle));
  bundle.folders[0].parent_id = "f19999";
  EXPECT_EQ(error_of([&] { validate_api_collection_bundle(bundle); }).message,
            "A importação contém um ciclo de pastas.");
}

TEST(CollectionFile, DirectImportReadsStrictJsonAndRenewsEverything) {
  test::TempDir dir;
  const ApiCollectionBundle bundle = valid_bundle();
  const std::string text = serialize_collection_bundle(bundle);
  test::write_file(dir / "c.json", text);
  const ApiCollectionBundle read = read_collection_file(dir / "c.json");
  EXPECT_EQ(read, bundle);

  const NativeCollectionImport imported = prepare_native_collection_import(read, "2026-12-17T10:00:00+00:00");
  EXPECT_TRUE(text::is_uuid_v4_text(imported.collection.id));
  EXPECT_EQ(imported.collection.created_at, "2026-12-17T10:00:00+00:00");
  EXPECT_EQ(imported.collection.auth, AuthConfig{AuthConfig::Bearer{"  {{token}}  "}});
  ASSERT_EQ(imported.folders.size(), 2u);
  // The child listed first still finds its parent's new id.
  EXPECT_EQ(imported.folders[0].parent_id, imported.folders[1].id);
  EXPECT_EQ(imported.folders[0].collection_id, imported.collection.id);
  EXPECT_EQ(imported.requests[0].folder_id, imported.folders[0].id);
  EXPECT_EQ(imported.requests[1].folder_id, std::nullopt);
  EXPECT_EQ(imported.requests[0].updated_at, "2026-12-17T10:00:00+00:00");
  EXPECT_EQ(imported.secrets_to_fill,
            (Notes{"Collection \"Loja\": variável {{senha}}", "Pasta \"Filha\": senha Basic Auth",
                   "Pasta \"Mãe\": valor da API Key", "Requisição \"Criar\": variável {{segredo}}",
                   "Requisição \"Enviar\": Bearer Token"}));

  struct Case {
    std::string bytes;
    std::string_view start;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" + text, "O arquivo de collection é inválido: "},
      {text + " x", "O arquivo de collection é inválido: trailing characters"},
      {R"({"schemaVersion": 1, "schemaVersion": 1})", "O arquivo de collection é inválido: duplicate field"},
      {R"({"schemaVersion": 1, "extra": 1})", "O arquivo de collection é inválido: unknown field `extra`"},
      {R"([1, "quorvalent-api-collection", true, {"id": "c", "name": " ", "createdAt": "t", "updatedAt": "t"}])", "A collection importada não possui nome."},
  };
  for (const Case& c : cases) {
    test::write_file(dir / "bad.json", c.bytes);
    const std::string message = error_of([&] { read_collection_file(dir / "bad.json"); }).message;
    EXPECT_TRUE(message.starts_with(c.start)) << message;
  }
  // A folder is refused as the system refuses reading it.
  EXPECT_NE(error_of([&] { read_collection_file(dir.path()); }).kind, AppErrorKind::Validation);
}

TEST(CollectionFile, PreviewConversionEmptiesEverySecretAndListsLocalFiles) {
  const ApiCollectionBundle bundle = valid_bundle();
  ApiCollectionBundle with_refs = bundle;
  with_refs.collection.variables[1].value = "";  // an empty secret adds nothing to the preview
  with_refs.requests[0].body.value = RequestBody::MultipartForm{{{"m1", "foto", "", "/a.png", true, true},
                                                                  {"m2", "texto", "v", "/tmp/x", true, false}}};
  with_refs.requests[1].body.value = RequestBody::Binary{"/dump.bin"};
  const ApiImportData data = test::convert_text(serialize_collection_bundle(with_refs));
  EXPECT_EQ(data.source, ApiImportSource::Native);
  EXPECT_EQ(data.collections.at(0).auth, AuthConfig{AuthConfig::Bearer{""}});
  EXPECT_EQ(data.secrets_omitted, (Notes{"collection: Bearer token"}));
  const auto& fields = std::get<RequestBody::MultipartForm>(data.requests.at(0).body.value).fields;
  EXPECT_EQ(fields[0].file_path, std::nullopt);
  EXPECT_EQ(fields[0].id, "m1");
  EXPECT_EQ(fields[1].file_path, "/tmp/x");
  EXPECT_EQ(data.missing_local_files, (Notes{"Criar: arquivo multipart precisa ser selecionado novamente",
                                             "Enviar: arquivo binário precisa ser selecionado novamente"}));
  EXPECT_EQ(data.folders.at(0).parent_id, data.folders.at(1).id);

  ApiCollectionBundle not_excluded = bundle;
  not_excluded.secrets_excluded = false;
  EXPECT_EQ(test::conversion_error(serialize_collection_bundle(not_excluded)),
            "Collection nativa incompatível ou com secrets não excluídos.");
  // Through the preview a YAML native file reads too.
  EXPECT_EQ(test::convert_text("format: quorvalent-api-collection\nschemaVersion: 1\nsecretsExcluded: true\n"
                               "collection: {id: c, name: Y, auth: {type: none}, headers: [], variables: [], "
                               "createdAt: t, updatedAt: t}\n")
                .collections.at(0)
                .name,
            "Y");
}

}  // namespace
}  // namespace qv

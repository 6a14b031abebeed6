// The import preview: reading a file within its limit, JSON or one YAML
// document into one sorted tree, recognising the format, the checks after
// conversion, and the preview and apply of the store's lists.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "apiclient/import.h"
#include "apiclient/import_codec.h"
#include "import_support.h"
#include "apiclient/data.h"
#include "json/forms.h"
#include "text/digest.h"

namespace qv {
namespace {

using test::error_of;
using test::conversion_error;

constexpr std::string_view kUnknownFormat =
    "Formato desconhecido. Use uma Collection/Environment do Postman, export do Insomnia ou collection nativa do "
    "Quorvalent.";
constexpr std::string_view kPostmanSchema = "https://schema.getpostman.com/json/collection/v2.1.0/collection.json";

// ---- the document tree ------------------------------------------------------

TEST(ImportTree, YamlScalarsFollowTheCoreSchemaAndQuotedOnesStayText) {
  const ImportTree tree = read_import_tree(
      "a: 12\nb: -7\nc: 0x1F\nd: 0o17\ne: 1.5e3\nf: true\ng: False\nh: ~\ni:\nj: '12'\nk: \"true\"\n"
      "l: yes\nm: 1_000\nn: .inf\no: 18446744073709551616\np: !!str 5\nq: -.INF\n");
  EXPECT_EQ(tree["a"], 12u);
  EXPECT_EQ(tree["b"], -7);
  EXPECT_EQ(tree["c"], 31u);
  EXPECT_EQ(tree["d"], 15u);
  EXPECT_EQ(tree["e"], 1500.0);
  EXPECT_EQ(tree["f"], true);
  EXPECT_EQ(tree["g"], false);
  EXPECT_TRUE(tree["h"].is_null());
  EXPECT_TRUE(tree["i"].is_null());
  EXPECT_EQ(tree["j"], "12");
  EXPECT_EQ(tree["k"], "true");
  // YAML 1.1 spellings are plain text in the core schema.
  EXPECT_EQ(tree["l"], "yes");
  EXPECT_EQ(tree["m"], "1_000");
  EXPECT_TRUE(tree["n"].is_number_float() && tree["n"].get<double>() > 1e308);
  EXPECT_TRUE(tree["o"].is_number_float());
  EXPECT_EQ(tree["p"], "5");
  EXPECT_TRUE(tree["q"].is_number_float() && tree["q"].get<double>() < -1e308);
}

TEST(ImportTree, KeysAreSortedAndARepeatedKeyKeepsItsLastValue) {
  for (const std::string_view text : {std::string_view(R"({"b": 1, "a": 2, "b": 3})"), std::string_view("b: 1\na: 2\nb: 3\n")}) {
    const ImportTree tree = read_import_tree(text);
    EXPECT_EQ(tree.dump(), R"({"a":2,"b":3})") << text;
  }
}

TEST(ImportTree, RefusesWhatNeitherReaderAccepts) {
  struct Case {
    std::string text;
    std::string yaml_reason;  // a part of the YAML reader's reason
  };
  std::string deep = std::string(128, '[') + std::string(128, ']');
  std::string deep_yaml;
  for (int i = 0; i < 128; ++i) deep_yaml += std::string(i * 2, ' ') + "k:\n";
  deep_yaml += std::string(256, ' ') + "v\n";
  const std::vector<Case> cases = {
      {"", "no document"},
      {"a: 1\n---\nb: 2\n", "more than one document"},
      {"? [a, b]\n: 1\n", "not a scalar"},
      {deep, "recursion limit"},
      {deep_yaml, "recursion limit"},
      {"a: [1, 2\n", "yaml-cpp"},
  };
  for (const Case& c : cases) {
    const std::string message = error_of([&] { read_import_tree(c.text); }).message;
    EXPECT_TRUE(message.starts_with("Arquivo de importação inválido. O conteúdo não é JSON (")) << message;
    EXPECT_NE(message.find(c.yaml_reason), std::string::npos) << message;
  }
}

TEST(ImportTree, NestingOfExactlyTheJsonLimitIsRead) {
  std::string yaml;
  for (int i = 0; i < 126; ++i) yaml += std::string(i * 2, ' ') + "k:\n";
  yaml += std::string(252, ' ') + "- v\n";
  const ImportTree tree = read_import_tree(yaml);
  EXPECT_TRUE(tree.is_object());
}

TEST(ImportTree, AliasesExpandWithinABudget) {
  // Small reuse of an anchor reads; nested aliases that would expand to
  // billions of nodes are refused without building them.
  const ImportTree reused = read_import_tree("base: &b {x: 1, y: [1, 2]}\none: *b\ntwo: *b\n");
  EXPECT_EQ(reused["two"]["y"][1], 2u);

  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char previous = 'a';
  for (char name = 'b'; name <= 'k'; ++name) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + previous;
    bomb += "]\n";
    previous = name;
  }
  const std::string message = error_of([&] { read_import_tree(bomb); }).message;
  EXPECT_NE(message.find("expands beyond"), std::string::npos) << message;
}

// ---- the file ---------------------------------------------------------------

TEST(ImportPreview, ReadsUpToTheSizeLimitAndRefusesOtherPaths) {
  test::TempDir dir;
  // Valid JSON padded with blanks to exactly the limit, and one byte more.
  std::string text = R"({"name": "E", "_postman_variable_scope": "environment", "values": []})";
  text.resize(kImportFileLimit, ' ');
  test::write_file(dir / "limit.json", text);
  EXPECT_EQ(preview_api_import(dir / "limit.json").environments.at(0).name, "E");
  text.push_back(' ');
  test::write_file(dir / "over.json", text);
  const AppError over = error_of([&] { preview_api_import(dir / "over.json"); });
  EXPECT_EQ(over.kind, AppErrorKind::FileTooLarge);

  const AppError folder = error_of([&] { preview_api_import(dir.path()); });
  EXPECT_EQ(folder.kind, AppErrorKind::Validation);
  EXPECT_EQ(folder.message, "Selecione um arquivo JSON ou YAML de exportação.");
  EXPECT_EQ(error_of([&] { preview_api_import(dir / "missing.json"); }).kind, AppErrorKind::NotFound);
}

TEST(ImportPreview, HashesTheBytesReadAndBuildsThePreview) {
  test::TempDir dir;
  const std::string text = R"({"info": {"name": "C", "schema": ")" + std::string(kPostmanSchema) +
                           R"("}, "item": [{"name": "F", "item": [{"request": "https://a.test?token=1"}]}]})";
  test::write_file(dir / "c.json", text);
  const ApiImportData data = preview_api_import(dir / "c.json");
  EXPECT_EQ(data.source_sha256, text::sha256_hex(text));
  EXPECT_EQ(preview_api_import(dir / "c.json").source_sha256, data.source_sha256);

  const ApiImportPreview preview = build_api_import_preview(data);
  EXPECT_EQ(json::encode_compact(preview),
            R"({"source":"postman_collection","sourceSha256":")" + data.source_sha256 +
                R"(","collections":["C"],"environments":[],"folderCount":1,"requestCount":1,"warnings":[],)"
                R"("incompatibleFields":[],"missingLocalFiles":[],"secretsOmitted":["Request: parâmetro token"]})");

  test::write_file(dir / "c.json", text + " ");
  EXPECT_NE(preview_api_import(dir / "c.json").source_sha256, data.source_sha256);
}

// ---- recognition --------------------------------------------------------------

TEST(ImportRecognition, TheFirstMatchingRuleDecides) {
  const std::string schema = std::string(kPostmanSchema);
  struct Case {
    std::string text;
    std::optional<ApiImportSource> source;  // none: not recognised
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"just a line of text", std::nullopt},
      {R"({"_postman_variable_scope": "environment", "values": []})", ApiImportSource::PostmanEnvironment},
      {R"({"_postman_exported_using": null, "_postman_variable_scope": "globals", "values": []})",
       ApiImportSource::PostmanEnvironment},
      // With an `item` key the environment rule gives way to the collection rule.
      {R"({"_postman_exported_using": "x", "values": [], "item": [], "info": {"schema": ")" + schema + R"("}})",
       ApiImportSource::PostmanCollection},
      {R"({"info": {"schema": ")" + schema + R"("}, "item": {}})", std::nullopt},
      {R"({"info": {"schema": "https://SCHEMA.getpostman.com/"}, "item": []})", std::nullopt},
      {R"({"__export_format": 4, "resources": []})", ApiImportSource::Insomnia},
      {R"({"__export_format": 4, "resources": {}, "type": "environment.insomnia.rest/5.0"})", ApiImportSource::Insomnia},
      {R"({"type": "collection.insomnia.rest/5.1", "collection": []})", ApiImportSource::Insomnia},
      {R"({"type": "collection.insomnia.rest/5.0"})", std::nullopt},
      {R"({"type": "collection.insomnia.rest/4.0", "collection": []})", std::nullopt},
  };
  for (const Case& c : cases) {
    if (!c.source) {
      EXPECT_EQ(conversion_error(c.text), kUnknownFormat) << c.text;
      continue;
    }
    try {
      EXPECT_EQ(convert_import_tree(read_import_tree(c.text)).source, *c.source) << c.text;
    } catch (const AppError& error) {
      ADD_FAILURE() << c.text << ": " << error.message;
    }
  }
}

TEST(ImportRecognition, TheNativeMarkerWinsOverOtherMarkers) {
  const std::string text =
      R"({"format": "quorvalent-api-collection", "_postman_variable_scope": "environment", "values": []})";
  EXPECT_TRUE(conversion_error(text).starts_with("Collection nativa inválida: ")) << conversion_error(text);
}

// ---- checks after conversion ----------------------------------------------

ApiImportData small_import() {
  ApiImportData data;
  ApiCollection collection;
  collection.id = "c";
  collection.name = "C";
  data.collections.push_back(collection);
  ApiFolder folder;
  folder.id = "f";
  folder.collection_id = "c";
  folder.name = "F";
  data.folders.push_back(folder);
  ApiRequest request;
  request.id = "r";
  request.collection_id = "c";
  request.folder_id = "f";
  request.name = "R";
  request.method = "GET";
  request.url = "https://a.test";
  data.requests.push_back(request);
  return data;
}

TEST(ImportValidation, RulesRunInOrder) {
  struct Case {
    std::string_view what;
    std::function<void(ApiImportData&)> change;
    std::string_view message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](ApiImportData&) {}, ""},
      {"nothing", [](ApiImportData& d) { d = ApiImportData{}; }, "A importação não contém collections ou ambientes."},
      {"environment only",
       [](ApiImportData& d) {
         d = ApiImportData{};
         d.environments.push_back({"e", "E", {}, "", ""});
       },
       ""},
      {"blank collection name", [](ApiImportData& d) { d.collections[0].name = " \u00a0 "; },
       "A importação contém nome vazio."},
      {"empty environment name", [](ApiImportData& d) { d.environments.push_back({"e", "", {}, "", ""}); },
       "A importação contém nome vazio."},
      {"folder outside", [](ApiImportData& d) { d.folders[0].collection_id = "x"; }, "A hierarquia importada é inválida."},
      {"request folder outside, name empty too",
       [](ApiImportData& d) {
         d.requests[0].folder_id = "x";
         d.requests[0].name = "";
       },
       "A hierarquia importada é inválida."},
      {"method a space", [](ApiImportData& d) { d.requests[0].method = " "; },
       "A importação contém request sem nome, método ou URL."},
      {"empty url", [](ApiImportData& d) { d.requests[0].url = ""; },
       "A importação contém request sem nome, método ou URL."},
  };
  for (const Case& c : cases) {
    ApiImportData data = small_import();
    c.change(data);
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_api_import(data)) << c.what;
    } else {
      EXPECT_EQ(error_of([&] { validate_api_import(data); }).message, c.message) << c.what;
    }
  }
}

TEST(ImportApply, AppendsTheRecordsInOrderAndTouchesNothingElse) {
  ApiClientData store = default_api_client_data();
  store.collections.push_back({});
  store.active_environment_id = "kept";
  ApiImportData data = small_import();
  data.source = ApiImportSource::Insomnia;
  data.environments.push_back({"e1", "E", {}, "", ""});
  const ApiImportResult result = append_api_import(data, store);
  EXPECT_EQ(json::encode_compact(result),
            R"({"source":"insomnia","collectionIds":["c"],"environmentIds":["e1"],"folderCount":1,"requestCount":1})");
  ASSERT_EQ(store.collections.size(), 2u);
  EXPECT_EQ(store.collections[1], data.collections[0]);
  EXPECT_EQ(store.requests, data.requests);
  EXPECT_EQ(store.active_environment_id, "kept");
}

}  // namespace
}  // namespace qv

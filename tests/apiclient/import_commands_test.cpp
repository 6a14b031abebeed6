// The import and export commands through the dispatcher, on a real store:
// the native file's round trip, the apply's hash check and its undo when the
// save fails, and the curl paste.
#include <gtest/gtest.h>

#include <filesystem>

#include "api_command_fixture.h"
#include "credentials/secrets.h"
#include "json/parse.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class ApiImportCommands : public ApiCommandFixture {
 protected:
  std::size_t count(const std::string& list) { return ok("api_get_snapshot")[list].size(); }

  // A collection with a folder and a request holding secrets in several places.
  std::string make_collection() {
    const Json collection = ok("api_create_collection", {{"name", "Loja"}});
    const std::string id = collection["id"];
    const Json folder = ok("api_create_folder", {{"collectionId", id}, {"name", "Pedidos"}});
    ok("api_update_folder", {{"id", folder["id"]},
                             {"name", "Pedidos"},
                             {"auth", {{"type", "bearer"}, {"token", "{{token}}"}}},
                             {"headers", Json::array({{{"id", "h"}, {"key", "X-Api-Key"}, {"value", "literal-key"}}})}});
    ok("api_create_request",
       {{"input",
         {{"collectionId", id},
          {"folderId", folder["id"]},
          {"name", "Criar"},
          {"method", "POST"},
          {"url", "https://a.test/pedidos?access_token=literal-token&page=1"},
          {"params", Json::array()},
          {"headers", Json::array({{{"id", "h2"}, {"key", "Authorization"}, {"value", "Bearer literal"}}})},
          {"auth", {{"type", "basic"}, {"username", "ana"}, {"password", "literal-password"}}},
          {"body", {{"mode", "json"}, {"text", "{}"}}},
          {"settings", {{"timeoutMs", nullptr}, {"allowInvalidTlsCertificates", false}, {"assertions", Json::array()}}},
          {"localVariables", Json::array()},
          {"order", 0}}}});
    return id;
  }

  std::shared_ptr<InMemoryCredentialStore> credentials_ = std::make_shared<InMemoryCredentialStore>();
  TempDir files_;
};

TEST_F(ApiImportCommands, NativeFileRoundTrip) {
  const std::string id = make_collection();
  const fs::path path = files_ / "sub" / "loja.json";
  EXPECT_TRUE(ok("api_export_collection", {{"id", id}, {"path", path.string()}}).is_null());
  const std::string text = read_file(path);
  for (const std::string_view literal : {"literal-key", "literal-token", "Bearer literal", "literal-password"}) {
    EXPECT_EQ(text.find(literal), std::string::npos) << literal;
  }
  EXPECT_NE(text.find("{{token}}"), std::string::npos);

  // A second export keeps the first file as its backup.
  ok("api_export_collection", {{"id", id}, {"path", path.string()}});
  EXPECT_TRUE(fs::exists(path.string() + ".bak"));

  const Json preview = ok("api_preview_import", {{"path", path.string()}});
  EXPECT_EQ(preview["source"], "quorvalent");
  EXPECT_EQ(preview["collections"], Json::array({"Loja"}));
  EXPECT_EQ(preview["folderCount"], 1);
  EXPECT_EQ(preview["requestCount"], 1);
  EXPECT_EQ(preview["secretsOmitted"], Json::array({"Pedidos: Bearer token"}));

  const Json applied =
      ok("api_apply_import", {{"path", path.string()}, {"expectedSha256", preview["sourceSha256"]}});
  EXPECT_EQ(applied["source"], "quorvalent");
  EXPECT_EQ(applied["collectionIds"].size(), 1u);
  EXPECT_NE(applied["collectionIds"][0], id);

  const Json imported = ok("api_import_collection", {{"path", path.string()}});
  EXPECT_EQ(imported["collection"]["name"], "Loja");
  EXPECT_NE(imported["collection"]["id"], id);
  EXPECT_EQ(imported["folderCount"], 1);
  EXPECT_EQ(imported["requestCount"], 1);
  EXPECT_EQ(imported["secretsToFill"], Json::array({"Requisição \"Criar\": senha Basic Auth"}));

  const Json snapshot = ok("api_get_snapshot");
  EXPECT_EQ(snapshot["collections"].size(), 3u);
  EXPECT_EQ(snapshot["folders"].size(), 3u);
  EXPECT_EQ(snapshot["requests"].size(), 3u);

  const Json missing = rejected("api_export_collection", {{"id", "nada"}, {"path", (files_ / "x.json").string()}});
  EXPECT_EQ(missing["kind"], "not_found");
  EXPECT_FALSE(fs::exists(files_ / "x.json"));
}

TEST_F(ApiImportCommands, ApplyChecksTheHashAndAddsEnvironments) {
  const fs::path path = files_ / "env.json";
  write_file(path, R"({"name": "Prod", "_postman_variable_scope": "environment", "values": [{"key": "h", "value": "v"}]})");
  const Json preview = ok("api_preview_import", {{"path", path.string()}});
  std::string upper = preview["sourceSha256"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string changed = "O arquivo mudou depois do preview. Revise a importação novamente.";
  EXPECT_EQ(rejected("api_apply_import", {{"path", path.string()}, {"expectedSha256", upper}})["message"], changed);

  write_file(path, read_file(path) + " ");
  EXPECT_EQ(rejected("api_apply_import", {{"path", path.string()}, {"expectedSha256", preview["sourceSha256"]}})["message"],
            changed);
  const Json again = ok("api_preview_import", {{"path", path.string()}});
  const Json applied = ok("api_apply_import", {{"path", path.string()}, {"expectedSha256", again["sourceSha256"]}});
  const Json snapshot = ok("api_get_snapshot");
  ASSERT_EQ(snapshot["environments"].size(), 1u);
  EXPECT_EQ(applied, Json({{"source", "postman_environment"},
                           {"collectionIds", Json::array()},
                           {"environmentIds", Json::array({snapshot["environments"][0]["id"]})},
                           {"folderCount", 0},
                           {"requestCount", 0}}));
  EXPECT_TRUE(ok("api_get_snapshot")["activeEnvironmentId"].is_null());

  fs::remove(path);
  EXPECT_EQ(rejected("api_apply_import", {{"path", path.string()}, {"expectedSha256", again["sourceSha256"]}})["kind"],
            "not_found");
}

TEST_F(ApiImportCommands, FailedSaveLeavesTheListsAsTheyWere) {
  make_collection();
  const Json before = ok("api_get_snapshot");
  const fs::path path = files_ / "c.json";
  write_file(path, R"({"info": {"name": "C", "schema": "schema.getpostman.com"}, "item": [{"request": "https://a.test"}]})");
  const Json preview = ok("api_preview_import", {{"path", path.string()}});

  // A folder where the store writes its temporary file makes the save fail.
  const fs::path blocker = dir_ / "api_client.json.tmp";
  fs::create_directories(blocker / "inside");
  rejected("api_apply_import", {{"path", path.string()}, {"expectedSha256", preview["sourceSha256"]}});
  rejected("api_import_collection", {{"path", path.string()}});
  const Json after = ok("api_get_snapshot");
  for (const char* list : {"collections", "folders", "requests", "environments"}) {
    EXPECT_EQ(after[list], before[list]) << list;
  }
  fs::remove_all(blocker);
  ok("api_apply_import", {{"path", path.string()}, {"expectedSha256", preview["sourceSha256"]}});
  EXPECT_EQ(count("collections"), before["collections"].size() + 1);
}

TEST_F(ApiImportCommands, CurlPaste) {
  const Json reply = ok("api_import_curl", {{"command", "curl -X PUT https://a.test -H 'A: b' -d '{\"x\":1}'"}});
  EXPECT_EQ(reply["method"], "PUT");
  EXPECT_EQ(reply["url"], "https://a.test");
  EXPECT_EQ(reply["headers"][0]["key"], "A");
  EXPECT_EQ(reply["body"], Json({{"mode", "json"}, {"text", "{\"x\":1}"}}));
  EXPECT_EQ(rejected("api_import_curl", {{"command", "wget x"}})["kind"], "validation");
}

}  // namespace
}  // namespace qv::test

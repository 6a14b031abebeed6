// The API client store's commands through the dispatcher: argument decoding,
// JSON answers, refusals, and the asynchronous history open.
#include <gtest/gtest.h>

#include "api_command_fixture.h"
#include "credentials/secrets.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

class ApiCommands : public ApiCommandFixture {
 protected:
  std::optional<std::string> secret(const std::string& account) {
    const auto value = credentials_->read(credential_entry(account));
    return value ? std::optional<std::string>(std::string(value->view())) : std::nullopt;
  }
};

TEST_F(ApiCommands, TreeRoundTripWithSecretsOutOfTheAnswers) {
  const Json collection = ok("api_create_collection", {{"name", " API "}});
  EXPECT_EQ(collection["name"], "API");
  EXPECT_TRUE(collection["description"].is_null());
  EXPECT_EQ(collection["auth"], Json({{"type", "none"}}));
  const std::string collection_id = collection["id"];

  const Json folder = ok("api_create_folder", {{"collectionId", collection_id}, {"name", "Auth"}});
  const Json updated_folder =
      ok("api_update_folder", {{"id", folder["id"]},
                               {"name", "Auth"},
                               {"auth", {{"type", "basic"}, {"username", "ana"}, {"password", "pw"}}},
                               {"headers", Json::array()}});
  EXPECT_EQ(updated_folder["auth"]["password"], "");
  EXPECT_EQ(secret("apiclient-auth:" + folder["id"].get<std::string>() + ":basic_password"), "pw");

  const Json request = ok("api_create_request",
                          {{"input",
                            {{"collectionId", collection_id},
                             {"folderId", folder["id"]},
                             {"name", "Login"},
                             {"method", "post"},
                             {"url", "https://api.example.test"},
                             {"auth", {{"type", "bearer"}, {"token", "tok"}}}}}});
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["auth"]["token"], "");
  EXPECT_EQ(request["order"], 0);

  const Json moved = ok("api_move_request", {{"id", request["id"]}, {"collectionId", collection_id}});
  EXPECT_TRUE(moved["folderId"].is_null());

  const Json environment = ok("api_create_environment", {{"name", "Prod"}});
  ok("api_update_environment",
     {{"id", environment["id"]},
      {"name", "Prod"},
      {"variables", Json::array({{{"id", "v1"}, {"key", "token"}, {"value", "segredo"}, {"secret", true}}})}});
  EXPECT_TRUE(ok("api_set_active_environment", {{"id", environment["id"]}}).is_null());

  const Json snapshot = ok("api_get_snapshot");
  EXPECT_EQ(snapshot["activeEnvironmentId"], environment["id"]);
  EXPECT_EQ(snapshot.dump().find("segredo"), std::string::npos);
  EXPECT_EQ(snapshot.dump().find("\"pw\""), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "api_client.json").find("segredo"), std::string::npos);

  EXPECT_TRUE(ok("api_delete_folder", {{"id", folder["id"]}}).is_null());
  EXPECT_TRUE(ok("api_delete_collection", {{"id", collection_id}}).is_null());
  EXPECT_TRUE(ok("api_get_snapshot")["requests"].empty());
}

TEST_F(ApiCommands, RefusalsAndBadArguments) {
  const Json not_found = rejected("api_delete_request", {{"id", "x"}});
  EXPECT_EQ(not_found["kind"], "not_found");
  EXPECT_EQ(not_found["message"], "\"requisição\" não foi encontrado.");
  EXPECT_TRUE(not_found["suggestion"].is_null());

  // The shell refuses missing and mistyped arguments before any body runs.
  EXPECT_TRUE(rejected("api_create_collection").is_string());
  EXPECT_TRUE(rejected("api_update_folder", {{"id", "x"}, {"name", "n"}, {"headers", Json::array()}}).is_string());
  EXPECT_TRUE(rejected("api_set_history_retention", {{"retention", {{"maxEntries", 10}}}}).is_string());
  EXPECT_TRUE(rejected("api_get_history_entry", {{"id", "x"}}).is_string());

  const Json retention = rejected("api_set_history_retention",
                                  {{"retention",
                                    {{"maxEntries", 10},
                                     {"maxBodies", 20},
                                     {"maxAgeDays", 1},
                                     {"maxDiskBytes", 1048576},
                                     {"saveResponseBodies", true}}}});
  EXPECT_EQ(retention["kind"], "validation");

  const Json blank_load = rejected("api_get_history_entry", {{"id", "x"}, {"loadId", "  "}});
  EXPECT_EQ(blank_load["message"], "O identificador do carregamento histórico é obrigatório.");
  EXPECT_EQ(ok("api_cancel_history_load", {{"loadId", "nothing"}}), false);
}

TEST_F(ApiCommands, HistoryCommandsAnswerTheirShapes) {
  EXPECT_EQ(ok("api_list_history"), Json::array());
  const Json snapshot = ok("api_set_history_retention",
                           {{"retention",
                             {{"maxEntries", 10},
                              {"maxBodies", 0},
                              {"maxAgeDays", 1},
                              {"maxDiskBytes", 1048576},
                              {"saveResponseBodies", false}}}});
  EXPECT_EQ(snapshot["saveResponseBodies"], false);
  EXPECT_EQ(snapshot["historyRetention"]["maxEntries"], 10);
  EXPECT_TRUE(ok("api_set_save_response_bodies", {{"enabled", true}}).is_null());
  EXPECT_EQ(ok("api_get_snapshot")["historyRetention"]["saveResponseBodies"], true);
  EXPECT_TRUE(ok("api_delete_old_history_bodies").is_null());
  EXPECT_TRUE(ok("api_clear_history").is_null());
  EXPECT_TRUE(ok("api_delete_history_entry", {{"id", "none"}}).is_null());
  EXPECT_EQ(rejected("api_set_history_favorite", {{"id", "none"}, {"favorite", true}})["message"],
            "\"execução do histórico\" não foi encontrado.");
  EXPECT_EQ(rejected("api_get_history_entry", {{"id", "none"}, {"loadId", "l1"}})["kind"], "not_found");
}

}  // namespace
}  // namespace qv::test

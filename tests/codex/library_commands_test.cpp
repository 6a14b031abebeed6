// The library's commands through the application, on the fake program: the
// account check comes before any stored conversation or project is touched,
// arguments are decoded first, and each account sees only its own library.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "codex/codex_manager.h"
#include "codex/history_store.h"
#include "json/write.h"
#include "state/app_state.h"

namespace qv::test {
namespace {

constexpr const char* kSignIn = "Entre com sua conta do ChatGPT para usar o Codex.";

class CodexLibraryCommandsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    CodexManager::Locations locations;
    locations.override_path = std::filesystem::path(QV_CODEX_FAKE_SERVER);
    locations.override_present = true;
    locations.shipped_version = "0.159.2";
    codex().set_locations(locations);
  }
  void TearDown() override {
    std::shared_ptr<CodexConnection> connection;
    {
      std::lock_guard lock(codex().process_mutex);
      connection = std::move(codex().process);
    }
    connection.reset();
    ::unsetenv("FAKE_CODEX_SCENARIO");
    AppFixture::TearDown();
  }
  CodexManager& codex() { return *app_->state->get<CodexManager>(); }

  // The program reports these accounts, one per "account/read", the last
  // one again after that.
  void accounts(Json replies) {
    Json scenario = Json::object();
    scenario["methods"]["account/read"] = std::move(replies);
    ::setenv("FAKE_CODEX_SCENARIO", json::write_compact(scenario).c_str(), 1);
  }
  static Json signed_in(const std::string& email) {
    return Json{{"result", Json{{"account", Json{{"type", "chatgpt"}, {"email", email}}}}}};
  }
  static Json nobody() { return Json{{"result", Json{{"account", nullptr}, {"requiresOpenaiAuth", true}}}}; }

  static Json project_args(const std::string& name) {
    return Json{{"name", name}, {"instructions", ""}, {"workspaceBindings", Json::array()}};
  }
};

TEST_F(CodexLibraryCommandsTest, WithoutAnAccountNothingStoredIsTouched) {
  accounts(nobody());
  const std::vector<std::pair<std::string, Json>> calls = {
      {"codex_history", Json::object()},
      {"codex_projects", Json::object()},
      {"codex_create_project", project_args("   ")},
      {"codex_update_project", Json{{"projectId", "p"},
                                    {"name", ""},
                                    {"instructions", ""},
                                    {"workspaceBindings", Json::array()},
                                    {"archived", false},
                                    {"sortOrder", 0}}},
      {"codex_delete_project", Json{{"projectId", "p"}}},
  };
  for (const auto& [command, args] : calls) {
    const Json refused = error(command, args);
    EXPECT_EQ(refused["kind"], "auth_failed") << command;
    EXPECT_EQ(refused["message"], kSignIn) << command;
    EXPECT_EQ(refused["suggestion"], Json(nullptr)) << command;
  }
  EXPECT_TRUE(codex().history->snapshot().projects.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "codex-history.json"));
}

TEST_F(CodexLibraryCommandsTest, ArgumentsAreDecodedBeforeTheProgramIsAsked) {
  const std::vector<std::pair<std::string, Json>> calls = {
      {"codex_history", Json{{"cursor", 40}}},
      {"codex_history", Json{{"limit", -1}}},
      {"codex_history", Json{{"limit", 1.5}}},
      {"codex_history", Json{{"filter", "archived"}}},
      {"codex_history", Json{{"filter", Json{{"archived", nullptr}}}}},
      {"codex_history", Json{{"filter", Json::array({nullptr, false, true, "q", 1})}}},
      {"codex_create_project", Json{{"name", "P"}, {"instructions", ""}}},
      {"codex_create_project", Json{{"name", "P"}, {"instructions", ""}, {"workspaceBindings", Json::array({1})}}},
      {"codex_update_project", Json{{"projectId", "p"},
                                    {"name", "P"},
                                    {"instructions", ""},
                                    {"workspaceBindings", Json::array()},
                                    {"archived", false},
                                    {"sortOrder", 1.5}}},
      {"codex_update_project", Json{{"projectId", "p"},
                                    {"name", "P"},
                                    {"instructions", ""},
                                    {"workspaceBindings", Json::array()},
                                    {"archived", "no"},
                                    {"sortOrder", 1}}},
      {"codex_update_project", Json{{"projectId", "p"},
                                    {"name", "P"},
                                    {"instructions", ""},
                                    {"workspaceBindings", Json::array()},
                                    {"archived", false},
                                    {"sortOrder", 9223372036854775808.0}}},
      {"codex_delete_project", Json::object()},
  };
  for (const auto& [command, args] : calls) {
    const Json refused = error(command, args);
    // The shell's own rejection is a plain text naming the argument.
    ASSERT_TRUE(refused.is_string()) << command << " " << args.dump() << " -> " << refused.dump();
    EXPECT_NE(refused.get<std::string>().find("invalid args"), std::string::npos) << refused;
  }
  EXPECT_FALSE(codex().process);
}

TEST_F(CodexLibraryCommandsTest, EachAccountSeesItsOwnProjectsAndConversations) {
  accounts(signed_in("ana@example.com"));
  const Json created = ok("codex_create_project", Json{{"name", " Alfa "},
                                                       {"description", "  "},
                                                       {"instructions", " usar pt "},
                                                       {"workspaceBindings", Json::array({"/a", " /a "})}});
  EXPECT_EQ(created["name"], "Alfa");
  EXPECT_EQ(created["description"], Json(nullptr));
  EXPECT_EQ(created["workspaceBindings"], Json::array({"/a"}));
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "createdAt", "updatedAt", "archived",
                                            "sortOrder", "instructions", "workspaceBindings"}));
  const std::string id = created["id"];

  // The conversations a start records, filed under the same key.
  const std::string key = codex_account_key("chatgpt", std::string("ana@example.com"));
  codex().history->record_thread(key, "t1", "Local", std::nullopt, "/srv", id);
  codex().history->record_thread(key, "t2", "Local", std::nullopt, "/srv", std::nullopt);
  const Json page = ok("codex_history", Json{{"filter", Json::array({nullptr, false, false, "ALFA"})}});
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["threadId"], "t1");
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["nextCursor"], Json(nullptr));
  EXPECT_EQ(ok("codex_history", Json{{"cursor", nullptr}, {"limit", nullptr}, {"filter", nullptr}})["total"], 2);

  const Json updated = ok("codex_update_project", Json{{"projectId", id},
                                                       {"name", "Beta"},
                                                       {"instructions", ""},
                                                       {"workspaceBindings", Json::array()},
                                                       {"archived", true},
                                                       {"sortOrder", -3}});
  EXPECT_EQ(updated["archived"], true);
  EXPECT_EQ(updated["sortOrder"], -3);
  EXPECT_EQ(ok("codex_projects", Json::object()), Json::array({updated}));

  // Another account, even one of the same address in another case, is the
  // same account; a different address is not.
  accounts(Json::array({signed_in("  ANA@example.com"), signed_in("bia@example.com")}));
  {
    std::lock_guard lock(codex().process_mutex);
    codex().process.reset();
  }
  EXPECT_EQ(ok("codex_projects", Json::object()).size(), 1u);
  EXPECT_EQ(ok("codex_projects", Json::object()), Json::array());
  EXPECT_EQ(ok("codex_history", Json::object())["total"], 0);
  const Json missing = error("codex_delete_project", Json{{"projectId", id}});
  EXPECT_EQ(missing["kind"], "not_found");
  EXPECT_EQ(missing["message"], "\"projeto do Codex\" não foi encontrado.");
  // An invalid name on a missing project reports the name.
  const Json invalid = error("codex_update_project", Json{{"projectId", "missing"},
                                                          {"name", " "},
                                                          {"instructions", ""},
                                                          {"workspaceBindings", Json::array()},
                                                          {"archived", false},
                                                          {"sortOrder", 0}});
  EXPECT_EQ(invalid["message"], "O nome do projeto deve ter entre 1 e 80 caracteres.");

  accounts(signed_in("ana@example.com"));
  {
    std::lock_guard lock(codex().process_mutex);
    codex().process.reset();
  }
  EXPECT_EQ(ok("codex_delete_project", Json{{"projectId", id}}), Json(nullptr));
  const Json after = ok("codex_history", Json{{"filter", Json{{"unassigned", true}}}});
  EXPECT_EQ(after["total"], 2);
  EXPECT_EQ(after["items"][0]["projectId"], Json(nullptr));
}

}  // namespace
}  // namespace qv::test

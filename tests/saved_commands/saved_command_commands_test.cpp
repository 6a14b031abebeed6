// Saved commands through their commands, and "saved_commands.json".
#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "profiles/profiles_fixture.h"
#include "saved_commands/saved_command_store.h"

namespace qv {
namespace {

class SavedCommands : public test::ProfilesFixture {
 protected:
  Json create(const std::string& profile, const std::string& label, const std::string& command) {
    return ok("create_saved_command", Json{{"profileId", profile}, {"label", label}, {"command", command}});
  }
  std::vector<std::string> labels(const std::string& profile) {
    std::vector<std::string> out;
    for (const Json& c : ok("list_saved_commands", Json{{"profileId", profile}})) out.push_back(c["label"]);
    return out;
  }
  bool exists(std::string_view name) { return std::filesystem::exists(dir_ / name); }
};

TEST_F(SavedCommands, CreateTrimsTheEndsAndChecksTheLabelFirst) {
  const Json created = create("p", "  logs  ", "\n  tail -f a.log |\n  grep erro \t\n");
  EXPECT_EQ(created["label"], "logs");
  EXPECT_EQ(created["command"], "tail -f a.log |\n  grep erro");
  EXPECT_EQ(created["profileId"], "p");
  EXPECT_EQ(created.size(), 5u);

  struct Case {
    std::string label, command, failure;
  };
  const std::vector<Case> cases = {
      {"  ", "  ", "Informe um nome para o comando."},
      {"\u2003", "ls", "Informe um nome para o comando."},
      {"ok", " \n ", "Informe o comando a ser salvo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + "|" + c.command);
    const Json error = rejected("create_saved_command", Json{{"profileId", "p"}, {"label", c.label}, {"command", c.command}});
    EXPECT_EQ(error["kind"], "validation");
    EXPECT_EQ(error["message"], c.failure);
  }
  EXPECT_EQ(labels("p").size(), 1u);
}

TEST_F(SavedCommands, ListShowsOneProfileIdSortedByLabel) {
  const std::string first = create("p", "gama", "1")["id"];
  create("p", "Beta", "2");
  create("P", "outro perfil", "3");
  create("", "sem perfil", "4");
  const std::string second = create("p", "gama", "5")["id"];
  create("p", "alfa", "6");
  EXPECT_EQ(labels("p"), (std::vector<std::string>{"alfa", "Beta", "gama", "gama"}));
  const Json listed = ok("list_saved_commands", Json{{"profileId", "p"}});
  EXPECT_EQ(listed[2]["id"], first);
  EXPECT_EQ(listed[3]["id"], second);
  EXPECT_EQ(labels(""), (std::vector<std::string>{"sem perfil"}));
  EXPECT_TRUE(labels("nenhum").empty());
}

TEST_F(SavedCommands, DeletingTwiceFailsWithoutWritingAgain) {
  const std::string id = create("p", "a", "ls")["id"];
  create("p", "b", "pwd");
  ok("delete_saved_command", Json{{"id", id}});
  std::filesystem::remove(dir_ / "saved_commands.json.bak");
  const Json error = rejected("delete_saved_command", Json{{"id", id}});
  EXPECT_EQ(error["message"], "\"comando salvo\" não foi encontrado.");
  EXPECT_FALSE(exists("saved_commands.json.bak"));
  EXPECT_EQ(labels("p"), (std::vector<std::string>{"b"}));
}

TEST_F(SavedCommands, DeletingAProfileWritesTheFileEvenWithNothingToRemove) {
  const std::string id = ok("create_profile", Json{{"input", test::ssh_input()}})["id"];
  EXPECT_FALSE(exists("saved_commands.json"));
  ok("delete_profile", Json{{"id", id}});
  EXPECT_EQ(file("saved_commands.json"), "[]");
}

TEST(SavedCommandStoreFile, DropsUnknownKeysAndRefusesMissingOnes) {
  test::TempDir dir;
  test::write_file(dir / "saved_commands.json",
                   R"([{"id":"1","profileId":"p","label":"l","command":"c","createdAt":"t","x":[]}])");
  auto store = load_saved_commands_store(dir.path());
  store->create_saved_command("p", "m", "d");
  const std::string text = test::read_file(dir / "saved_commands.json");
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_NE(text.find("    \"profileId\": \"p\",\n"), std::string::npos);

  test::write_file(dir / "saved_commands.json", R"([{"id":"1","profileId":"p","command":"c","createdAt":"t"}])");
  std::filesystem::remove(dir / "saved_commands.json.bak");
  EXPECT_THROW(load_saved_commands_store(dir.path()), AppError);
}

}  // namespace
}  // namespace qv

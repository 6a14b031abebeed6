// Profile folders through their commands, and "folders.json".
#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "folders/folder_store.h"
#include "json/parse.h"
#include "profiles/profiles_fixture.h"

namespace qv {
namespace {

class FolderCommands : public test::ProfilesFixture {
 protected:
  Json create(const std::string& name, Json parent = nullptr, Json color = nullptr) {
    return ok("create_folder", Json{{"name", name}, {"parentId", parent}, {"color", color}});
  }
  std::string create_id(const std::string& name, Json parent = nullptr) { return create(name, parent)["id"]; }
  std::string message(const Json& rejection) { return rejection["message"]; }
  Json folder(const std::string& id) {
    for (const Json& f : ok("list_folders")) {
      if (f["id"] == id) return f;
    }
    return nullptr;
  }
  std::string profile_in(const std::string& name, const std::string& folder_id) {
    const std::string id = ok("create_profile", Json{{"input", test::ssh_input(name)}})["id"];
    ok("move_profile_to_folder", Json{{"id", id}, {"folderId", folder_id}});
    return id;
  }
  Json profile(const std::string& id) {
    for (const Json& p : ok("list_profiles")) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }
};

TEST_F(FolderCommands, CreateTrimsNormalisesAndChecksInOrder) {
  EXPECT_FALSE(std::filesystem::exists(dir_ / "folders.json"));
  const Json created = create("  Clientes  ", nullptr, "#ABCDEF");
  EXPECT_EQ(created["name"], "Clientes");
  EXPECT_EQ(created["color"], "#abcdef");
  EXPECT_TRUE(created["parentId"].is_null());
  EXPECT_TRUE(create("b", created["id"], "   ")["color"].is_null());

  struct Case {
    Json args;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {Json{{"name", "   "}}, "Informe um nome para a pasta."},
      {Json{{"name", " "}, {"parentId", "nenhuma"}}, "Informe um nome para a pasta."},
      {Json{{"name", "x"}, {"parentId", "nenhuma"}, {"color", "#12"}}, "\"pasta pai\" não foi encontrado."},
      {Json{{"name", "x"}, {"parentId", ""}}, "\"pasta pai\" não foi encontrado."},
      {Json{{"name", "x"}, {"color", "#abc"}}, "O marcador precisa ser uma cor hexadecimal no formato #RRGGBB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Json error = rejected("create_folder", c.args);
    EXPECT_EQ(message(error), c.failure);
    EXPECT_TRUE(error["suggestion"].is_null());
  }
  EXPECT_EQ(ok("list_folders").size(), 2u);
  EXPECT_EQ(json::parse(file("folders.json"))[0],
            Json({{"id", created["id"]}, {"name", "Clientes"}, {"parentId", nullptr}, {"color", "#abcdef"},
                  {"createdAt", created["createdAt"]}}));
}

TEST_F(FolderCommands, UpdateReplacesNameAndColourOnly) {
  const std::string parent = create_id("pai");
  const Json before = create("filho", parent, "#000000");
  const std::string id = before["id"];
  const Json updated = ok("update_folder", Json{{"id", id}, {"name", " novo "}, {"color", nullptr}});
  EXPECT_EQ(updated["name"], "novo");
  EXPECT_TRUE(updated["color"].is_null());
  EXPECT_EQ(updated["parentId"], parent);
  EXPECT_EQ(updated["createdAt"], before["createdAt"]);

  EXPECT_EQ(message(rejected("update_folder", Json{{"id", id}, {"name", "outro"}, {"color", "azul"}})),
            "O marcador precisa ser uma cor hexadecimal no formato #RRGGBB.");
  EXPECT_EQ(folder(id)["name"], "novo");
  EXPECT_EQ(message(rejected("update_folder", Json{{"id", "nenhuma"}, {"name", "x"}})), "\"pasta\" não foi encontrado.");
  EXPECT_EQ(message(rejected("update_folder", Json{{"id", "nenhuma"}, {"name", " "}})), "Informe um nome para a pasta.");
}

TEST_F(FolderCommands, MoveRefusesTheFolderItselfAndItsDescendants) {
  const std::string a = create_id("a");
  const std::string b = create_id("b", a);
  const std::string c = create_id("c", b);
  const std::string other = create_id("outra");
  struct Case {
    std::string id;
    Json parent;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {a, a, "Uma pasta não pode ser movida para dentro dela mesma."},
      {a, b, "Uma pasta não pode ser movida para dentro de uma subpasta dela."},
      {a, c, "Uma pasta não pode ser movida para dentro de uma subpasta dela."},
      {a, "nenhuma", "\"pasta de destino\" não foi encontrado."},
      {"nenhuma", a, "\"pasta\" não foi encontrado."},
      {"nenhuma", nullptr, "\"pasta\" não foi encontrado."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.parent.dump());
    EXPECT_EQ(message(rejected("move_folder", Json{{"id", k.id}, {"parentId", k.parent}})), k.failure);
  }
  EXPECT_EQ(ok("move_folder", Json{{"id", b}, {"parentId", a}})["parentId"], a);  // its present parent
  EXPECT_EQ(ok("move_folder", Json{{"id", a}, {"parentId", other}})["parentId"], other);  // with its subtree
  EXPECT_EQ(folder(c)["parentId"], b);
  EXPECT_TRUE(ok("move_folder", Json{{"id", c}})["parentId"].is_null());
}

TEST_F(FolderCommands, DeleteMovesChildrenUpAndTakesProfilesOutOfTheFolder) {
  const std::string a = create_id("a");
  const std::string b = create_id("b", a);
  const std::string c = create_id("c", b);
  const std::string d = create_id("d", c);
  const std::string in_b = profile_in("em b", b);
  const std::string in_c = profile_in("em c", c);
  const std::string moved_at = profile(in_b)["updatedAt"];

  const std::string folders_before = file("folders.json");
  const std::string profiles_before = file("profiles.json");
  EXPECT_EQ(message(rejected("delete_folder", Json{{"id", "nenhuma"}})), "\"pasta\" não foi encontrado.");
  EXPECT_EQ(file("folders.json"), folders_before);
  EXPECT_EQ(file("profiles.json"), profiles_before);

  EXPECT_TRUE(ok("delete_folder", Json{{"id", b}}).is_null());
  EXPECT_EQ(folder(c)["parentId"], a);
  EXPECT_EQ(folder(d)["parentId"], c);
  EXPECT_TRUE(folder(b).is_null());
  EXPECT_TRUE(profile(in_b)["folderId"].is_null());
  EXPECT_GE(profile(in_b)["updatedAt"].get<std::string>(), moved_at);
  EXPECT_EQ(profile(in_c)["folderId"], c);

  ok("delete_folder", Json{{"id", a}});
  EXPECT_TRUE(folder(c)["parentId"].is_null());
}

TEST_F(FolderCommands, ListIsSortedByNameIgnoringCase) {
  const std::string first = create_id("gama");
  create_id("Beta");
  const std::string second = create_id("gama");
  create_id("alfa");
  std::vector<std::string> names;
  for (const Json& f : ok("list_folders")) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alfa", "Beta", "gama", "gama"}));
  EXPECT_EQ(ok("list_folders")[2]["id"], first);
  EXPECT_EQ(ok("list_folders")[3]["id"], second);
}

TEST(FolderStoreFile, ReadsLeniently) {
  test::TempDir dir;
  test::write_file(dir / "folders.json",
                   R"([{"id":"x","name":"n","createdAt":"t","extra":1},{"id":"y","name":"m","createdAt":"t","parentId":"x"}])");
  auto store = load_folders_store(dir.path());
  store->update_folder("x", "n2", std::nullopt);
  const std::string text = test::read_file(dir / "folders.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"parentId\": null"), std::string::npos);

  test::write_file(dir / "folders.json", R"([{"id":"x","name":"n"}])");
  std::filesystem::remove(dir / "folders.json.bak");
  EXPECT_THROW(load_folders_store(dir.path()), AppError);
}

TEST(FolderStoreFile, AHandEditedLoopDoesNotStopAMove) {
  test::TempDir dir;
  test::write_file(dir / "folders.json",
                   R"([{"id":"x","name":"x","createdAt":"t","parentId":"y"},)"
                   R"({"id":"y","name":"y","createdAt":"t","parentId":"x"},{"id":"z","name":"z","createdAt":"t"}])");
  auto store = load_folders_store(dir.path());
  EXPECT_EQ(store->move_folder("z", std::string("x")).parent_id, "x");
  EXPECT_THROW(store->move_folder("x", std::string("z")), AppError);  // z now lies below x
}

}  // namespace
}  // namespace qv

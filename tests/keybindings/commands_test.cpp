// The keybinding commands as the UI calls them, on the in-process application.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/application.h"
#include "profiles/startup_settle.h"
#include "shell/shell_fixture.h"

namespace qv {
namespace {

class KeybindingCommands : public test::ShellFixture {
 protected:
  KeybindingCommands() : ShellFixture(application_commands()) {
    test::make_startup_closures_due();
    setup();
  }
  ~KeybindingCommands() override { test::settle_main_loop(); }

  Json ok(const std::string& command, Json args = Json::object()) {
    test::Answer answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
  Json rejected(const std::string& command, Json args = Json::object()) {
    test::Answer answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
};

const Json kUserScope = {{"kind", "user"}};

TEST_F(KeybindingCommands, ChangesGoThroughTheRevision) {
  EXPECT_EQ(ok("keybindings_snapshot"),
            (Json{{"schemaVersion", 1}, {"revision", 0}, {"readOnlyReason", nullptr}, {"bindings", Json::array()}}));
  const Json set = ok("keybindings_set", {{"expectedRevision", 0}, {"scope", kUserScope}, {"commandId", "editor.save"}});
  EXPECT_EQ(set["revision"], 1);
  EXPECT_EQ(set["bindings"], Json::array({{{"scope", kUserScope}, {"commandId", "editor.save"}, {"binding", nullptr}}}));
  ok("keybindings_set",
     {{"expectedRevision", 1}, {"scope", {{"workspaceId", "w"}, {"kind", "workspace"}}}, {"commandId", "a"},
      {"binding", "shift+ctrl+K"}});
  const Json conflict =
      rejected("keybindings_reset", {{"expectedRevision", 1}, {"scope", kUserScope}, {"commandId", "editor.save"}});
  EXPECT_EQ(conflict, (Json{{"kind", "validation"},
                            {"message", "Os atalhos foram alterados em outra janela."},
                            {"suggestion", "Recarregue as configurações e tente novamente."}}));
  const Json reset = ok("keybindings_reset_scope", {{"expectedRevision", 2}, {"scope", kUserScope}});
  EXPECT_EQ(reset["revision"], 3);
  EXPECT_EQ(reset["bindings"][0]["binding"], "Ctrl+Shift+K");
}

TEST_F(KeybindingCommands, UndecodableArgumentsAreRefusedBeforeTheBody) {
  const std::pair<std::string, Json> cases[] = {
      {"invalid args `expectedRevision` for command `keybindings_set`: invalid value: integer `-1`, expected u64",
       Json{{"command", "keybindings_set"}, {"args", {{"expectedRevision", -1}, {"scope", kUserScope}, {"commandId", "a"}}}}},
      {"invalid args `expectedRevision` for command `keybindings_set`: invalid type: floating point `1.5`, expected u64",
       Json{{"command", "keybindings_set"}, {"args", {{"expectedRevision", 1.5}, {"scope", kUserScope}, {"commandId", "a"}}}}},
      {"invalid args `scope` for command `keybindings_reset`: invalid type: string \"user\", expected internally "
       "tagged enum KeybindingScope",
       Json{{"command", "keybindings_reset"}, {"args", {{"expectedRevision", 0}, {"scope", "user"}, {"commandId", "a"}}}}},
      {"invalid args `commandId` for command `keybindings_reset`: command keybindings_reset missing required key "
       "commandId",
       Json{{"command", "keybindings_reset"}, {"args", {{"expectedRevision", 0}, {"scope", kUserScope}}}}},
      {"invalid args `binding` for command `keybindings_set`: invalid type: integer `3`, expected a string",
       Json{{"command", "keybindings_set"},
            {"args", {{"expectedRevision", 0}, {"scope", kUserScope}, {"commandId", "a"}, {"binding", 3}}}}},
      {"invalid args `mode` for command `keybindings_import`: unknown variant `Merge`, expected `merge` or `replace`",
       Json{{"command", "keybindings_import"}, {"args", {{"expectedRevision", 0}, {"contents", ""}, {"mode", "Merge"}}}}},
      {"invalid args `mode` for command `keybindings_import`: invalid type: null, expected string or map",
       Json{{"command", "keybindings_import"}, {"args", {{"expectedRevision", 0}, {"contents", ""}, {"mode", nullptr}}}}},
  };
  for (const auto& [text, request] : cases) EXPECT_EQ(rejected(request["command"], request["args"]), Json(text));
  EXPECT_EQ(ok("keybindings_snapshot")["revision"], 0);
}

TEST_F(KeybindingCommands, TheExportAndImportRoadThroughFiles) {
  ok("keybindings_set", {{"expectedRevision", 0}, {"scope", kUserScope}, {"commandId", "a"}, {"binding", "F5"}});
  const Json text = ok("keybindings_export");
  ASSERT_TRUE(text.is_string());
  const std::filesystem::path target = dir_ / "atalhos.json";
  test::write_file(target, "antigo");
  EXPECT_TRUE(ok("keybindings_write_export_file", {{"path", target.string()}, {"contents", text}}).is_null());
  EXPECT_EQ(test::read_file(target), text.get<std::string>());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "atalhos.json.bak"));

  const Json read = ok("keybindings_read_import_file", {{"path", target.string()}});
  EXPECT_EQ(read, text);
  const Json imported =
      ok("keybindings_import", {{"expectedRevision", 1}, {"contents", read}, {"mode", "replace"}});
  EXPECT_EQ(imported["revision"], 2);
  EXPECT_EQ(imported["bindings"], ok("keybindings_snapshot")["bindings"]);
}

TEST_F(KeybindingCommands, FileLimitsAndUnreadableFiles) {
  const std::filesystem::path exact = dir_ / "exact.json";
  const std::filesystem::path over = dir_ / "over.json";
  test::write_file(exact, std::string(1048576, 'x'));
  test::write_file(over, std::string(1048577, 'x'));
  EXPECT_EQ(ok("keybindings_read_import_file", {{"path", exact.string()}}).get<std::string>().size(), 1048576u);
  const Json too_large = Json{{"kind", "validation"},
                              {"message", "O arquivo de atalhos ultrapassa o limite de 1 MiB."},
                              {"suggestion", nullptr}};
  EXPECT_EQ(rejected("keybindings_read_import_file", {{"path", over.string()}}), too_large);

  test::write_file(dir_ / "latin1.json", "caf\xE9");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {(dir_ / "latin1.json").string(), (dir_ / "fifo").string(), std::string("/dev/zero")}) {
    EXPECT_EQ(rejected("keybindings_read_import_file", {{"path", path}})["message"], "Ocorreu um erro inesperado.")
        << path;
  }
  EXPECT_EQ(rejected("keybindings_read_import_file", {{"path", (dir_ / "none").string()}})["kind"], "not_found");

  EXPECT_TRUE(ok("keybindings_write_export_file", {{"path", over.string()}, {"contents", std::string(1048576, 'y')}})
                  .is_null());
  EXPECT_EQ(rejected("keybindings_write_export_file", {{"path", over.string()}, {"contents", std::string(1048577, 'z')}}),
            (Json{{"kind", "validation"},
                  {"message", "A exportação de atalhos ultrapassa o limite de 1 MiB."},
                  {"suggestion", nullptr}}));
  EXPECT_EQ(test::read_file(over), std::string(1048576, 'y'));
  EXPECT_EQ(rejected("keybindings_import",
                     {{"expectedRevision", 0}, {"contents", std::string(1048577, ' ')}, {"mode", "merge"}})["message"],
            "O arquivo de atalhos ultrapassa o limite de 1 MiB.");
}

class ReadOnlyKeybindingCommands : public test::ShellFixture {
 protected:
  ReadOnlyKeybindingCommands() : ShellFixture(application_commands()) {
    test::write_file(dir_ / "keybindings.json", R"({"schemaVersion":2,"revision":9,"bindings":[]})");
    test::make_startup_closures_due();
    setup();
  }
  ~ReadOnlyKeybindingCommands() override { test::settle_main_loop(); }
};

TEST_F(ReadOnlyKeybindingCommands, StartUpGoesOnAndEveryChangeIsRefused) {
  const test::Answer snapshot = call("keybindings_snapshot");
  ASSERT_TRUE(snapshot.ok);
  EXPECT_EQ(snapshot.value["readOnlyReason"], "O arquivo de atalhos usa schemaVersion 2, mas esta versão suporta até 1.");
  const test::Answer refused =
      call("keybindings_set", {{"expectedRevision", 0}, {"scope", kUserScope}, {"commandId", "a"}, {"binding", "K"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["suggestion"],
            "Preserve keybindings.json e restaure um backup compatível antes de alterar atalhos.");
}

}  // namespace
}  // namespace qv

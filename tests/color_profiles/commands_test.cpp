// The colour commands as the UI calls them, on the in-process application.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "app/application.h"
#include "color_profiles/store.h"
#include "json/parse.h"
#include "logging/log.h"
#include "profiles/startup_settle.h"
#include "shell/shell_fixture.h"

namespace qv {
namespace {

class ColorCommands : public test::ShellFixture {
 protected:
  ColorCommands() : ShellFixture(application_commands()) { test::make_startup_closures_due(); }
  ~ColorCommands() override { test::settle_main_loop(); }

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
  std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ColorCommands, ProfilesAreManagedThroughTheCommands) {
  setup();
  const Json created = ok("create_color_profile",
                          {{"input", {{"name", " Noite "}, {"colors", {{"dark", {{"editor.bg", "#101010"}}}}}}}});
  EXPECT_EQ(created["name"], "Noite");
  EXPECT_EQ(created["colors"]["light"], Json::object());
  EXPECT_TRUE(created["description"].is_null());
  const std::string id = created["id"];

  EXPECT_EQ(ok("set_active_color_profile", {{"id", id}}), created);
  EXPECT_EQ(ok("get_active_color_profile"), created);
  const Json copy = ok("duplicate_color_profile", {{"id", id}, {"name", nullptr}});
  EXPECT_EQ(copy["name"], "Noite (cópia)");
  const Json listed = ok("list_color_profiles");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "quorvalent-default");
  EXPECT_EQ(listed[1]["id"], id);

  const Json updated = ok("update_color_profile", {{"id", id}, {"input", {{"name", "Dia"}}}});
  EXPECT_EQ(updated["colors"], (Json{{"light", Json::object()}, {"dark", Json::object()}}));
  EXPECT_TRUE(ok("delete_color_profile", {{"id", id}}).is_null());
  EXPECT_EQ(ok("get_active_color_profile")["id"], "quorvalent-default");
  EXPECT_EQ(ok("reset_color_profile")["isNative"], true);

  const Json refused = rejected("update_color_profile", {{"id", "quorvalent-default"}, {"input", {{"name", "x"}}}});
  EXPECT_EQ(refused, (Json{{"kind", "validation"},
                           {"message", "O perfil \"Quorvalent Padrão\" é somente leitura. Duplique-o para editar."},
                           {"suggestion", nullptr}}));
}

TEST_F(ColorCommands, UndecodableArgumentsAreRefusedBeforeTheBody) {
  setup();
  const std::pair<std::string, Json> cases[] = {
      {"invalid args `input` for command `create_color_profile`: command create_color_profile missing required key "
       "input",
       Json{{"command", "create_color_profile"}, {"args", Json::object()}}},
      {"invalid args `input` for command `create_color_profile`: invalid type: null, expected struct ColorModeColors",
       Json{{"command", "create_color_profile"}, {"args", {{"input", {{"name", "x"}, {"colors", nullptr}}}}}}},
      {"invalid args `input` for command `create_color_profile`: invalid type: integer `1`, expected a string",
       Json{{"command", "create_color_profile"},
            {"args", {{"input", {{"name", "x"}, {"colors", {{"light", {{"a.b", 1}}}}}}}}}}},
      {"invalid args `id` for command `update_color_profile`: invalid type: integer `5`, expected a string",
       Json{{"command", "update_color_profile"}, {"args", {{"id", 5}, {"input", {{"name", "x"}}}}}}},
      {"invalid args `file` for command `import_color_profile`: missing field `colors`",
       Json{{"command", "import_color_profile"},
            {"args",
             {{"file",
               {{"type", "quorvalent-color-profile"}, {"schemaVersion", 1}, {"name", "n"}, {"profileVersion", "1"},
                {"baseProfile", "b"}}}}}}},
      {"invalid args `path` for command `read_color_profile_import_file`: invalid type: null, expected a string",
       Json{{"command", "read_color_profile_import_file"}, {"args", {{"path", nullptr}}}}},
  };
  for (const auto& [text, request] : cases) {
    EXPECT_EQ(rejected(request["command"], request["args"]), Json(text));
  }
  EXPECT_EQ(ok("list_color_profiles").size(), 1u);
}

TEST_F(ColorCommands, ImportFilesAreReadOnlyWhenRegularAndSmallEnough) {
  setup();
  const std::filesystem::path folder = dir_ / "files";
  std::filesystem::create_directories(folder);
  const std::string valid =
      R"({"type":"quorvalent-color-profile","schemaVersion":1,"name":"Tema","profileVersion":"1","baseProfile":"b",)"
      R"j("colors":{"dark":{"editor.bg":"url(x)"}}})j";
  test::write_file(folder / "exact.json", valid + std::string(262144 - valid.size(), '\n'));
  test::write_file(folder / "over.json", valid + std::string(262145 - valid.size(), '\n'));
  {
    // A sparse 8 GiB file: refused from its size alone, in no time.
    test::write_file(folder / "huge.json", "");
    std::filesystem::resize_file(folder / "huge.json", std::uintmax_t{8} << 30);
  }
  ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink(folder / "exact.json", folder / "link.json");

  const Json read = ok("read_color_profile_import_file", {{"path", (folder / "link.json").string()}});
  EXPECT_EQ(read["colors"]["dark"]["editor.bg"], "url(x)");
  const Json imported = ok("import_color_profile", {{"file", read}});
  EXPECT_EQ(imported["invalidTokens"], Json::array({"editor.bg"}));
  EXPECT_EQ(imported["unknownTokens"], Json::array());

  const Json too_large = Json{{"kind", "validation"},
                              {"message", "O arquivo de perfil de cores é grande demais."},
                              {"suggestion", nullptr}};
  EXPECT_EQ(rejected("read_color_profile_import_file", {{"path", (folder / "over.json").string()}}), too_large);
  EXPECT_EQ(rejected("read_color_profile_import_file", {{"path", (folder / "huge.json").string()}}), too_large);
  EXPECT_EQ(rejected("read_color_profile_import_file", {{"path", (folder / "missing.json").string()}})["message"],
            "\"arquivo\" não foi encontrado.");
  for (const std::string& path : {(folder / "fifo.json").string(), std::string("/dev/zero"), folder.string()}) {
    EXPECT_EQ(rejected("read_color_profile_import_file", {{"path", path}})["kind"], "internal") << path;
  }
}

TEST_F(ColorCommands, ExportFilesAreReplacedWholeOrNotAtAll) {
  setup();
  const std::filesystem::path folder = dir_ / "out";
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / "tema.json";
  const Json exported = ok("export_color_profile", {{"id", "quorvalent-default"}});
  EXPECT_EQ(exported["type"], "quorvalent-color-profile");

  EXPECT_TRUE(ok("write_color_profile_export_file", {{"path", target.string()}, {"contents", "primeiro"}}).is_null());
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  ::chmod(target.c_str(), 0640);
  ok("write_color_profile_export_file", {{"path", target.string()}, {"contents", exported.dump(2)}});
  EXPECT_EQ(test::read_file(target), exported.dump(2));
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"tema.json"}));

  // Writing through a link replaces the file it names.
  std::filesystem::create_symlink(target, folder / "link.json");
  ok("write_color_profile_export_file", {{"path", (folder / "link.json").string()}, {"contents", "via link"}});
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.json"));
  EXPECT_EQ(test::read_file(target), "via link");

  // A write that fails half-way (the file size limit stands in for a full
  // disk) keeps the old content and leaves nothing behind.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const test::Answer failed =
      call("write_color_profile_export_file", {{"path", target.string()}, {"contents", std::string(4096, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["kind"], "internal");
  EXPECT_EQ(test::read_file(target), "via link");
  EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"link.json", "tema.json"}));

  EXPECT_EQ(rejected("write_color_profile_export_file",
                     {{"path", (folder / "none" / "x.json").string()}, {"contents", "x"}})["kind"],
            "not_found");
  EXPECT_EQ(rejected("write_color_profile_export_file", {{"path", folder.string()}, {"contents", "x"}})["kind"],
            "internal");
}

TEST_F(ColorCommands, PoisonedStoreLockAnswersTheInternalError) {
  setup();
  EXPECT_THROW(app_.state->get<ColorProfileStore>()->commit([](ColorProfileState&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  log::Capture capture;
  const Json answer = rejected("list_color_profiles");
  EXPECT_EQ(answer["kind"], "internal");
  const auto logged = capture.with_message("erro interno");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(*logged[0].field("detail"), "lock de perfis de cor envenenado");
}

class ResetColorsAtStartup : public ColorCommands {
 protected:
  ResetColorsAtStartup() {
    test::write_file(dir_ / "color_profiles.json",
                     R"({"schemaVersion":1,"profiles":[{"id":"p1","schemaVersion":1,"name":"Meu","profileVersion":"1",)"
                     R"("createdAt":"c","updatedAt":"u","baseProfile":"b","colors":{}}],"activeProfileId":"p1",)"
                     R"("updatedAt":"u"})");
  }
  std::vector<log::Record> colour_lines(const log::Capture& capture) {
    std::vector<log::Record> out;
    for (const log::Record& record : capture.records()) {
      if (record.message.find("--reset-colors") != std::string::npos) out.push_back(record);
    }
    return out;
  }
};

TEST_F(ResetColorsAtStartup, RestoresTheFactoryProfileAndSaysSo) {
  log::Capture capture;
  setup({.reset_colors = true});
  const auto lines = colour_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].target, "tervanel_osmeki_lib");
  EXPECT_EQ(lines[0].message, "perfil de cores padrão restaurado via --reset-colors");
  const ColorProfileState state = app_.state->get<ColorProfileStore>()->snapshot();
  EXPECT_EQ(state.active_profile_id, "quorvalent-default");
  EXPECT_EQ(state.previous_profile_id, "p1");
  EXPECT_EQ(json::parse(test::read_file(dir_ / "color_profiles.json"))["activeProfileId"], "quorvalent-default");
}

TEST_F(ResetColorsAtStartup, AFailureIsLoggedAndStartUpGoesOn) {
  std::filesystem::create_directories(dir_ / "color_profiles.json.tmp" / "x");
  log::Capture capture;
  setup({.reset_colors = true});
  const auto lines = colour_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, "não foi possível restaurar o perfil de cores padrão via --reset-colors");
  EXPECT_EQ(*lines[0].field("error"), "Ocorreu um erro inesperado.");
  ASSERT_TRUE(app_.windows);
  EXPECT_EQ(ok("get_active_color_profile")["id"], "p1");
}

TEST_F(ResetColorsAtStartup, WithoutTheFlagNothingChanges) {
  log::Capture capture;
  setup();
  EXPECT_TRUE(colour_lines(capture).empty());
  EXPECT_EQ(ok("get_active_color_profile")["id"], "p1");
}

}  // namespace
}  // namespace qv

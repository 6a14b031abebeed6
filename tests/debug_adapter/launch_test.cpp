// The launch file's reader and the checks of one configuration and of the
// paths written in it, without touching the disk.
#include "debug_adapter/launch.h"

#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "json/error.h"
#include "json/json.h"
#include "place/place.h"
#include "task_runner/workspace_files.h"

namespace qv {
namespace {

LaunchConfigurationFile valid_configuration() {
  LaunchConfigurationFile configuration;
  configuration.id = "app.main_1-x";
  configuration.name = "App";
  configuration.adapter_id = "debugpy";
  configuration.program = "src/app.py";
  return configuration;
}

std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const AppError& error) {
    return error.message;
  }
  return "";
}

TEST(LaunchFile, CatalogueListsTheTwoAdaptersInOrder) {
  const auto catalog = debug_adapter_catalog();
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog[0], (DebugAdapterDefinition{"codelldb", "CodeLLDB", {"rust", "c", "cpp", "swift"}, "codelldb"}));
  EXPECT_EQ(catalog[1], (DebugAdapterDefinition{"debugpy", "debugpy", {"python"}, "python"}));
  EXPECT_FALSE(find_debug_adapter("CodeLLDB"));
  EXPECT_FALSE(find_debug_adapter("codelldb "));
  EXPECT_EQ(debug_adapter_arguments(catalog[1]), (std::vector<std::string>{"-m", "debugpy.adapter"}));
  EXPECT_TRUE(debug_adapter_arguments(catalog[0]).empty());
}

TEST(LaunchFile, ReaderFillsDefaultsAndRefusesWhatTheFormatDoesNotHold) {
  const LaunchConfigFile file = parse_launch_config_file(
      R"({"schemaVersion":1,"configurations":[{"id":"a","name":"A","adapterId":"debugpy","program":"a.py"}]})");
  ASSERT_EQ(file.configurations.size(), 1u);
  const LaunchConfigurationFile& read = file.configurations[0];
  EXPECT_EQ(read.request, "launch");
  EXPECT_EQ(read.cwd, ".");
  EXPECT_TRUE(read.arguments.empty());
  EXPECT_FALSE(read.stop_on_entry);

  const std::string config = R"("id":"a","name":"A","adapterId":"debugpy","program":"a.py")";
  const struct {
    std::string text;
    std::string names;  // a part of the reader's description
  } refused[] = {
      {R"({"configurations":[]})", "missing field `schemaVersion`"},
      {R"({"schemaVersion":1})", "missing field `configurations`"},
      {R"({"schemaVersion":1,"configurations":[{)" + config + R"(,"env":{}}]})", "unknown field `env`"},
      {R"({"schemaVersion":1,"configurations":[{)" + config + R"(,"id":"b"}]})", "duplicate field `id`"},
      {R"({"schemaVersion":1,"configurations":[{)" + config + R"(,"cwd":null}]})", "invalid type: null"},
      {R"({"schemaVersion":1,"configurations":[{)" + config + R"(,"stopOnEntry":"yes"}]})", "invalid type"},
      {R"({"schemaVersion":1,"configurations":[]} x)", "trailing characters"},
      {R"({"schemaVersion":-1,"configurations":[]})", "invalid value"},
  };
  for (const auto& c : refused) {
    try {
      parse_launch_config_file(c.text);
      ADD_FAILURE() << c.text << " was read";
    } catch (const json::Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("line 1 column"), std::string::npos) << error.what();
    }
  }
}

TEST(LaunchFile, ConfigurationChecksGiveTheFirstRuleBroken) {
  const std::string id_message = "Uma configuração de debug possui id inválido.";
  const std::string name_message = "Uma configuração de debug possui nome inválido.";
  const std::string arguments_message = "Os argumentos da configuração de debug excedem os limites.";
  const std::string program_message = "O programa de debug deve ser relativo e permanecer no workspace.";
  const struct {
    std::function<void(LaunchConfigurationFile&)> change;
    std::string message;
  } cases[] = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.id = ""; }, id_message},
      {[](auto& c) { c.id = std::string(128, 'a'); }, ""},
      {[](auto& c) { c.id = std::string(129, 'a'); }, id_message},
      {[](auto& c) { c.id = "a b"; }, id_message},
      {[](auto& c) { c.id = "caf\xc3\xa9"; }, id_message},
      {[](auto& c) { c.name = "   "; }, name_message},
      {[](auto& c) { c.name = std::string(120, 'n'); }, ""},
      {[](auto& c) { c.name = std::string(121, 'n'); }, name_message},
      {[](auto& c) { c.request = "attach"; }, "Somente configurações DAP do tipo launch são suportadas."},
      {[](auto& c) { c.program = "target\\debug\\app"; }, ""},
      {[](auto& c) { c.program = "./..hidden"; }, ""},
      {[](auto& c) { c.program = "/abs"; }, program_message},
      {[](auto& c) { c.program = "\\abs"; }, program_message},
      {[](auto& c) { c.program = "C:\\app"; }, program_message},
      {[](auto& c) { c.program = "c:app"; }, program_message},
      {[](auto& c) { c.program = "../a"; }, program_message},
      {[](auto& c) { c.program = "a/../b"; }, program_message},
      {[](auto& c) { c.program = "a/.."; }, program_message},
      {[](auto& c) { c.program = " "; }, program_message},
      {[](auto& c) { c.program = std::string(2049, 'p'); }, program_message},
      {[](auto& c) { c.cwd = ".."; }, "O cwd de debug deve ser relativo e permanecer no workspace."},
      {[](auto& c) { c.arguments.assign(64, "a"); }, ""},
      {[](auto& c) { c.arguments.assign(65, "a"); }, arguments_message},
      {[](auto& c) {
         c.arguments = {std::string(8192, 'a'), "\t"};
       },
       ""},
      {[](auto& c) { c.arguments = {std::string(8193, 'a')}; }, arguments_message},
      {[](auto& c) { c.arguments = {"a\rb"}; }, arguments_message},
      // Both wrong: the id is looked at first.
      {[](auto& c) {
         c.id = "";
         c.program = "/abs";
       },
       id_message},
  };
  for (const auto& c : cases) {
    LaunchConfigurationFile configuration = valid_configuration();
    c.change(configuration);
    EXPECT_EQ(failure_of([&] { validate_launch_configuration(configuration); }), c.message)
        << configuration.id << " " << configuration.program;
  }
}

TEST(LaunchFile, ContainmentComparesBytesWithSlashesOnly) {
  const struct {
    std::string root;
    std::string path;
    bool inside;
  } cases[] = {
      {"/work/proj/", "/work/proj/src/main.rs", true}, {"/work/proj", "/work/proj", true},
      {"/work/proj", "/work/proj2/a.rs", false},       {"/work/proj", "/Work/Proj/a.rs", false},
      {"/work/proj", "\\work\\proj\\a.rs", false},     {"/work/proj", "", false},
      {"/work/proj", "/work/proj/a\nb", false},        {"/work/proj", "/work/proj/" + std::string(4096, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_inside_root(c.root, c.path), c.inside) << c.path;
    const std::string message = failure_of([&] { check_path_inside_root(c.root, c.path); });
    EXPECT_EQ(message.empty(), c.inside) << c.path;
    if (!c.inside) {
      EXPECT_EQ(message, "Permissão negada ao acessar \"" + c.path + "\".");
    }
  }
}

TEST(WorkspaceFiles, WorkingFolderRulesAndRemotePaths) {
  const std::string message = "O cwd da task deve ser relativo e permanecer no workspace.";
  const struct {
    std::string cwd;
    bool valid;
  } cases[] = {{".", true},
               {"src/./a//", true},
               {"", false},
               {" ", false},
               {"/abs", false},
               {"\\\\host", false},
               {"c:", false},
               {"\xc3\xa9:", false},
               {"a/../b", false},
               {"a\nb", false},
               {std::string(512, 'a'), true},
               {std::string(513, 'a'), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { validate_relative_cwd(c.cwd); }), c.valid ? "" : message) << c.cwd;
  }
  EXPECT_EQ(normalize_workspace_path("/srv/app//", "\\bin\\tool"), "/srv/app/bin/tool");
  EXPECT_EQ(normalize_workspace_path("/", "a"), "/a");
  EXPECT_TRUE(absolute_path_is_within("/srv/app", "/srv/app/"));
  EXPECT_FALSE(absolute_path_is_within("/srv/app", "/srv/apple"));
}

}  // namespace
}  // namespace qv

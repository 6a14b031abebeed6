// Every colour-profile and keybinding command through quorvalent-headless,
// across runs on one data folder, and "--reset-colors" on its command line.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "json/parse.h"
#include "json/write.h"
#include "runtime/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// The answers of one run, by request id.
std::map<int, Json> run_headless(const std::filesystem::path& data_dir, const std::vector<Json>& requests,
                                 std::vector<std::string> extra_args = {}) {
  std::vector<std::string> args = {"--data-dir", data_dir.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  ProcessSpec spec{.program = QV_HEADLESS_BINARY, .args = args, .stdin_mode = StdinMode::Pipe};
  auto process = Process::spawn(spec);
  EXPECT_TRUE(process.ok());
  if (!process.ok()) return {};
  std::string input;
  for (const Json& request : requests) input += json::write_compact(request) + "\n";
  process->write_stdin(input);
  process->close_stdin();
  const ProcessOutput output = process->capture(std::chrono::seconds(60));
  EXPECT_EQ(output.exit_code, 0) << output.stderr_bytes;
  std::map<int, Json> answers;
  std::istringstream lines(output.stdout_bytes);
  std::string line;
  while (std::getline(lines, line)) {
    const Json value = json::parse(line);
    if (value.contains("id") && value["id"].is_number()) answers[value["id"].get<int>()] = value;
  }
  return answers;
}

Json request(int id, std::string command, Json args = Json::object()) {
  return Json{{"id", id}, {"command", std::move(command)}, {"args", std::move(args)}};
}

// The result of a request that must have succeeded.
Json ok(const std::map<int, Json>& answers, int id) {
  const auto it = answers.find(id);
  if (it == answers.end()) {
    ADD_FAILURE() << "no answer to request " << id;
    return nullptr;
  }
  EXPECT_TRUE(it->second.contains("ok")) << "request " << id << ": " << it->second.dump();
  return it->second.value("ok", Json());
}

TEST(HeadlessColorsAndKeybindings, EveryCommandAnswersAndChangesLast) {
  test::TempDir dir;
  test::TempDir files;
  const std::string color_file = (files / "tema.json").string();
  const std::string keys_file = (files / "atalhos.json").string();
  const Json color_export{{"type", "quorvalent-color-profile"},
                          {"schemaVersion", 1},
                          {"name", "Importado"},
                          {"profileVersion", "2.0.0"},
                          {"baseProfile", "outro"},
                          {"colors", {{"light", {{"editor.background", "#fff"}, {"sem-ponto", "#000"}}}}}};
  const std::string keys_export =
      R"({"format": "quorvalent-keybindings", "schemaVersion": 1, "bindings": [)"
      R"({"scope": {"kind": "user"}, "commandId": "git.commit", "binding": "shift+ctrl+enter"}]})";

  const auto first = run_headless(
      dir.path(),
      {request(1, "list_color_profiles"), request(2, "get_active_color_profile"),
       request(3, "create_color_profile",
               {{"input", {{"name", " Tema "}, {"colors", {{"dark", {{"editor.background", "#112233"}}}}}}}}),
       request(4, "duplicate_color_profile", {{"id", "quorvalent-default"}, {"name", nullptr}}),
       request(5, "export_color_profile", {{"id", "quorvalent-default"}}),
       request(6, "write_color_profile_export_file", {{"path", color_file}, {"contents", color_export.dump()}}),
       request(7, "read_color_profile_import_file", {{"path", color_file}}),
       request(8, "import_color_profile", {{"file", color_export}}), request(9, "reset_color_profile"),
       request(10, "keybindings_snapshot"),
       request(11, "keybindings_set",
               {{"expectedRevision", 0}, {"scope", {{"kind", "user"}}}, {"commandId", "editor.save"},
                {"binding", "ctrl+s"}}),
       request(12, "keybindings_reset",
               {{"expectedRevision", 1}, {"scope", {{"kind", "user"}}}, {"commandId", "editor.save"}}),
       request(13, "keybindings_reset_scope",
               {{"expectedRevision", 2}, {"scope", {{"kind", "workspace"}, {"workspaceId", "w1"}}}}),
       request(14, "keybindings_write_export_file", {{"path", keys_file}, {"contents", keys_export}}),
       request(15, "keybindings_read_import_file", {{"path", keys_file}}),
       request(16, "keybindings_import", {{"expectedRevision", 3}, {"contents", keys_export}, {"mode", "merge"}}),
       request(17, "keybindings_export")});

  EXPECT_EQ(ok(first, 1).size(), 1u);
  EXPECT_EQ(ok(first, 2)["id"], "quorvalent-default");
  const Json created = ok(first, 3);
  EXPECT_EQ(created["name"], "Tema");
  EXPECT_EQ(ok(first, 4)["name"], "Quorvalent Padrão (cópia)");
  EXPECT_EQ(ok(first, 5)["type"], "quorvalent-color-profile");
  EXPECT_TRUE(ok(first, 6).is_null());
  // Read back as the record, every member in its order, tokens unfiltered.
  const Json read_back{{"type", "quorvalent-color-profile"},
                       {"schemaVersion", 1},
                       {"name", "Importado"},
                       {"description", nullptr},
                       {"author", nullptr},
                       {"profileVersion", "2.0.0"},
                       {"baseProfile", "outro"},
                       {"colors", {{"light", {{"editor.background", "#fff"}, {"sem-ponto", "#000"}}},
                                   {"dark", Json::object()}}}};
  EXPECT_EQ(ok(first, 7), read_back);
  const Json imported = ok(first, 8);
  EXPECT_EQ(imported["profile"]["baseProfile"], "quorvalent-default");
  EXPECT_EQ(imported["unknownTokens"], Json::array({"sem-ponto"}));
  EXPECT_EQ(ok(first, 9)["id"], "quorvalent-default");
  EXPECT_EQ(ok(first, 10)["revision"], 0);
  EXPECT_EQ(ok(first, 11)["bindings"][0]["binding"], "Ctrl+s");
  EXPECT_EQ(ok(first, 12)["bindings"], Json::array());
  EXPECT_EQ(ok(first, 13)["revision"], 3);
  EXPECT_TRUE(ok(first, 14).is_null());
  EXPECT_EQ(ok(first, 15), keys_export);
  EXPECT_EQ(ok(first, 16)["bindings"][0]["binding"], "Ctrl+Shift+enter");
  EXPECT_NE(ok(first, 17).get<std::string>().find("\"Ctrl+Shift+enter\""), std::string::npos);

  const std::string id = created["id"];
  const auto second = run_headless(
      dir.path(), {request(1, "set_active_color_profile", {{"id", id}}),
                   request(2, "update_color_profile", {{"id", id}, {"input", {{"name", "Tema 2"}}}}),
                   request(3, "list_color_profiles"), request(4, "delete_color_profile", {{"id", id}}),
                   request(5, "get_active_color_profile"), request(6, "keybindings_snapshot")});
  EXPECT_EQ(ok(second, 1)["id"], id);
  EXPECT_EQ(ok(second, 2)["colors"]["dark"], Json::object());
  EXPECT_EQ(ok(second, 3).size(), 4u);  // factory, copy, import, Tema 2
  EXPECT_TRUE(ok(second, 4).is_null());
  EXPECT_EQ(ok(second, 5)["id"], "quorvalent-default");
  EXPECT_EQ(ok(second, 6)["revision"], 4);

  // The flag activates the factory profile before the first command runs.
  const std::string copy_id = ok(first, 4)["id"];
  run_headless(dir.path(), {request(1, "set_active_color_profile", {{"id", copy_id}})});
  const auto third = run_headless(dir.path(), {request(1, "get_active_color_profile")}, {"--reset-colors"});
  EXPECT_EQ(ok(third, 1)["id"], "quorvalent-default");
}

}  // namespace
}  // namespace qv

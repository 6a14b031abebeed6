// All profile, folder and saved-command commands through quorvalent-headless,
// across runs on one data folder.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "json/parse.h"
#include "json/write.h"
#include "runtime/process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

struct HeadlessRun {
  std::map<int, Json> answers;  // by request id
  std::string output;           // stdout and stderr
};

HeadlessRun run_headless(const std::filesystem::path& data_dir, const std::vector<Json>& requests) {
  ProcessSpec spec{.program = QV_HEADLESS_BINARY,
                   .args = {"--data-dir", data_dir.string()},
                   .stdin_mode = StdinMode::Pipe};
  auto process = Process::spawn(spec);
  EXPECT_TRUE(process.ok());
  if (!process.ok()) return {};
  std::string input;
  for (const Json& request : requests) input += json::write_compact(request) + "\n";
  process->write_stdin(input);
  process->close_stdin();
  const ProcessOutput output = process->capture(std::chrono::seconds(60));
  EXPECT_EQ(output.exit_code, 0) << output.stderr_bytes;
  HeadlessRun run;
  run.output = output.stdout_bytes + output.stderr_bytes;
  std::istringstream lines(output.stdout_bytes);
  std::string line;
  while (std::getline(lines, line)) {
    const Json value = json::parse(line);
    if (value.contains("id") && value["id"].is_number()) run.answers[value["id"].get<int>()] = value;
  }
  return run;
}

Json request(int id, std::string command, Json args = Json::object()) {
  return Json{{"id", id}, {"command", std::move(command)}, {"args", std::move(args)}};
}

TEST(HeadlessProfiles, KeepsProfilesFoldersAndCommandsAcrossRuns) {
  test::TempDir dir;
  const std::string secret = "segredo-do-headless";
  const Json input{{"name", "Servidor"}, {"kind", "ssh"}, {"host", "h"}, {"port", 22},
                   {"username", "u"},    {"password", secret}};
  const HeadlessRun first = run_headless(dir.path(), {request(1, "create_profile", {{"input", input}}),
                                              request(2, "create_folder", {{"name", " Produção "}, {"color", "#ABCDEF"}})});
  ASSERT_TRUE(first.answers.at(1).contains("ok")) << first.answers.at(1).dump();
  const std::string profile_id = first.answers.at(1)["ok"]["id"];
  const std::string folder_id = first.answers.at(2)["ok"]["id"];

  const HeadlessRun second = run_headless(
      dir.path(),
      {request(1, "move_profile_to_folder", {{"id", profile_id}, {"folderId", folder_id}}),
       request(2, "create_saved_command", {{"profileId", profile_id}, {"label", "logs"}, {"command", " tail -f x "}}),
       request(3, "list_folders"), request(4, "delete_folder", {{"id", folder_id}}), request(5, "list_profiles"),
       request(6, "duplicate_profile", {{"id", profile_id}}), request(7, "list_saved_commands", {{"profileId", profile_id}})});
  EXPECT_EQ(second.answers.at(1)["ok"]["folderId"], folder_id);
  EXPECT_EQ(second.answers.at(2)["ok"]["command"], "tail -f x");
  EXPECT_EQ(second.answers.at(3)["ok"][0]["name"], "Produção");
  EXPECT_EQ(second.answers.at(3)["ok"][0]["color"], "#abcdef");
  EXPECT_TRUE(second.answers.at(4)["ok"].is_null());
  EXPECT_TRUE(second.answers.at(5)["ok"][0]["folderId"].is_null());
  EXPECT_EQ(second.answers.at(6)["ok"]["name"], "Servidor (cópia)");
  EXPECT_EQ(second.answers.at(7)["ok"].size(), 1u);

  // The remaining commands, the asynchronous update and delete among them.
  const std::string saved_id = second.answers.at(2)["ok"]["id"];
  const std::string copy_id = second.answers.at(6)["ok"]["id"];
  const std::string export_path = (dir / "exportado.txt").string();
  Json changed = input;
  changed["name"] = "Servidor 2";
  changed["authMethod"] = "ssh_agent";
  const HeadlessRun third = run_headless(
      dir.path(),
      {request(1, "write_export_file", {{"path", export_path}, {"contents", "perfis exportados"}}),
       request(2, "read_import_file", {{"path", export_path}}),
       request(3, "import_profile", {{"input", {{"name", "Importado"}, {"kind", "s3"}, {"bucket", "b"},
                                                {"region", "r"}, {"accessKeyId", "a"}}},
                                     {"folderId", "pasta"}}),
       request(4, "update_profile", {{"id", profile_id}, {"input", changed}}),
       request(5, "create_folder", {{"name", "A"}}), request(6, "create_folder", {{"name", "B"}}),
       request(7, "delete_saved_command", {{"id", saved_id}}),
       request(8, "delete_profile", {{"id", copy_id}})});
  EXPECT_TRUE(third.answers.at(1)["ok"].is_null());
  EXPECT_EQ(third.answers.at(2)["ok"], "perfis exportados");
  EXPECT_EQ(third.answers.at(3)["ok"]["folderId"], "pasta");
  EXPECT_EQ(third.answers.at(4)["ok"]["name"], "Servidor 2");
  EXPECT_TRUE(third.answers.at(7)["ok"].is_null());
  EXPECT_TRUE(third.answers.at(8)["ok"].is_null());
  const std::string a = third.answers.at(5)["ok"]["id"];
  const std::string b = third.answers.at(6)["ok"]["id"];
  const HeadlessRun fourth = run_headless(
      dir.path(), {request(1, "move_folder", {{"id", b}, {"parentId", a}}),
                   request(2, "update_folder", {{"id", a}, {"name", "A2"}, {"color", nullptr}}),
                   request(3, "move_folder", {{"id", a}, {"parentId", b}}), request(4, "list_profiles"),
                   request(5, "list_saved_commands", {{"profileId", profile_id}})});
  EXPECT_EQ(fourth.answers.at(1)["ok"]["parentId"], a);
  EXPECT_EQ(fourth.answers.at(2)["ok"]["name"], "A2");
  EXPECT_EQ(fourth.answers.at(3)["error"]["message"], "Uma pasta não pode ser movida para dentro de uma subpasta dela.");
  std::vector<std::string> names;
  for (const Json& profile : fourth.answers.at(4)["ok"]) names.push_back(profile["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Importado", "Servidor 2"}));
  EXPECT_EQ(fourth.answers.at(5)["ok"], Json::array());

  // The secret lived only in that first run's memory.
  EXPECT_EQ(first.output.find(secret), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(test::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace qv

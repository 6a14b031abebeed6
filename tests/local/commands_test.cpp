#include "commands/local/local_commands.h"
#include "shell_fixture.h"
#include "support/temp_dir.h"
#include "text/digest.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;

class LocalCommands : public ShellFixture {
 protected:
  static CommandTable local_commands() {
    CommandTable table;
    register_local_commands(table);
    return table;
  }
  LocalCommands() : ShellFixture(local_commands()) {
    setup();
    root_ = (fs::canonical(work_.path()) / "root").string();
    fs::create_directory(root_);
  }
  Json ok(const std::string& command, Json args) {
    Answer answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
    return answer.value;
  }
  std::string rejection(const std::string& command, Json args) {
    Answer answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok);
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }

  TempDir work_;
  std::string root_;
};

TEST_F(LocalCommands, EditAFileFromAuthorisationToDeletion) {
  EXPECT_EQ(ok("local_authorize_root", {{"root", root_ + "/"}}), root_);
  EXPECT_EQ(ok("local_create_file", {{"root", root_}, {"parent", root_}, {"name", "a.txt"}}), root_ + "/a.txt");
  const Json saved = ok("local_write_file", {{"root", root_},
                                             {"path", root_ + "/a.txt"},
                                             {"content", "olá"},
                                             {"allowEmptyOverwrite", false},
                                             {"expectedHash", text::sha256_hex("")}});
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"size", "modifiedAt", "contentHash"}));
  const Json read = ok("local_read_file", {{"root", root_}, {"path", root_ + "/a.txt"}});
  EXPECT_EQ(read["content"], "olá");
  EXPECT_EQ(read["contentHash"], saved["contentHash"]);
  const Json written = ok("local_write_files_transaction",
                          {{"root", root_},
                           {"writes", Json::array({{{"path", root_ + "/a.txt"},
                                                    {"content", "tchau"},
                                                    {"expectedHash", saved["contentHash"]}}})}});
  EXPECT_EQ(written[0]["path"], root_ + "/a.txt");
  EXPECT_EQ(ok("local_list_dir", {{"root", root_}, {"path", root_}})[0]["name"], "a.txt");
  EXPECT_EQ(ok("local_rename_path", {{"root", root_}, {"path", root_ + "/a.txt"}, {"newName", "b.txt"}}),
            root_ + "/b.txt");
  EXPECT_EQ(ok("local_path_sizes", {{"paths", Json::array({root_ + "/b.txt", root_ + "/nope"})}}),
            Json::array({5, nullptr}));
  EXPECT_EQ(ok("local_path_sizes", {{"paths", Json::array()}}), Json::array());
  EXPECT_TRUE(ok("local_delete_path", {{"root", root_}, {"path", root_ + "/b.txt"}}).is_null());
  EXPECT_TRUE(ok("local_search", {{"root", root_}, {"query", "zz"}, {"contents", true}}).empty());
}

TEST_F(LocalCommands, RejectTheFirstBadArgumentBeforeAnythingRuns) {
  EXPECT_EQ(rejection("local_read_file", {{"path", "/x"}}),
            "invalid args `root` for command `local_read_file`: command local_read_file missing required key root");
  EXPECT_TRUE(rejection("local_write_file", {{"root", root_}, {"content", ""}, {"allowEmptyOverwrite", "yes"}})
                  .starts_with("invalid args `path` for command `local_write_file`"));
  for (const Json& flag : {Json("true"), Json(1)}) {
    EXPECT_TRUE(rejection("local_search", {{"root", root_}, {"query", "ab"}, {"contents", flag}})
                    .starts_with("invalid args `contents` for command `local_search`: invalid type"));
  }
  EXPECT_TRUE(rejection("local_rename_path", {{"root", root_}, {"path", root_}, {"new_name", "x"}})
                  .starts_with("invalid args `newName` for command `local_rename_path`"));
  EXPECT_TRUE(rejection("local_write_file", {{"root", root_},
                                             {"path", root_},
                                             {"content", ""},
                                             {"allowEmptyOverwrite", false},
                                             {"expectedHash", nullptr}})
                  .starts_with("invalid args `expectedHash`"));
}

TEST_F(LocalCommands, TreatAMissingAndANullTargetNameAlike) {
  ok("local_authorize_root", {{"root", root_}});
  const std::string source = (fs::canonical(work_.path()) / "ext.txt").string();
  write_file(source, "e");
  Json args = {{"root", root_}, {"source", source}, {"destinationDir", root_}, {"replace", false}};
  EXPECT_EQ(ok("local_import_external_path", args), root_ + "/ext.txt");
  args["targetName"] = nullptr;
  args["replace"] = true;
  EXPECT_EQ(ok("local_import_external_path", args), root_ + "/ext.txt");
}

TEST_F(LocalCommands, RefuseRootsThatWereNeverAuthorised) {
  const Json error = call("local_list_dir", {{"root", root_}, {"path", root_}}).value;
  EXPECT_EQ(error["kind"], "permission_denied");
  EXPECT_EQ(error["suggestion"], "Abra novamente esta pasta pelo seletor do workspace Local.");
}

}  // namespace
}  // namespace qv::test

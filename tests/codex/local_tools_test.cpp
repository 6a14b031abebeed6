// The agent's tools over this machine: the connection inventory and the
// text files under the folders the user authorised, on temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "workbench_tools.h"
#include "credentials/credential_store.h"
#include "database/manager.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/parse.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "performance/performance.h"
#include "profiles/profile_store.h"
#include "support/app_errors.h"
#include "support/temp_dir.h"
#include "text/digest.h"

namespace qv {
namespace {

using test::error_of;
using test::read_file;
using test::write_file;

class LocalToolsTest : public ::testing::Test {
 protected:
  LocalToolsTest() {
    std::filesystem::create_directories(dir_ / "root");
    root_ = authorize_local_root(*local_->roots, (dir_ / "root").string());
    handles_.set<LocalRegistry>(local_);
  }

  Json run(std::string_view name, Json arguments) {
    arguments["_ownerLabel"] = "main";
    return run_codex_tool(handles_, name, arguments, cancel_);
  }
  Json at(const std::string& path, Json extra = Json::object()) {
    extra["root"] = root_;
    extra["path"] = path;
    return extra;
  }
  std::filesystem::path file(const std::string& name) const { return std::filesystem::path(root_) / name; }

  test::TempDir dir_;
  std::shared_ptr<LocalRegistry> local_ = create_local_registry();
  std::string root_;
  AppState handles_;
  CancellationToken cancel_;
};

TEST_F(LocalToolsTest, RootsAreThoseAuthorisedInThisRun) {
  const AppState fresh = state_with(create_local_registry());
  EXPECT_EQ(run_codex_tool(fresh, "local_list_roots", Json{{"_ownerLabel", "main"}}, cancel_),
            json::parse(R"({"roots":[]})"));
  std::filesystem::create_directories(dir_ / "B-other");
  const std::string other = authorize_local_root(*local_->roots, (dir_ / "B-other").string());
  EXPECT_EQ(run("local_list_roots", Json::object())["roots"], Json::array({other, root_}));
}

TEST_F(LocalToolsTest, ListingKeepsThreeHundredFoldersFirst) {
  for (int i = 0; i < 290; ++i) write_file(file("f" + std::to_string(1000 + i) + ".txt"), "x");
  for (int i = 0; i < 11; ++i) std::filesystem::create_directory(file("Dir" + std::to_string(i)));
  const Json listed = run("local_list", at(""));
  EXPECT_EQ(listed["total"], 301);
  EXPECT_EQ(listed["truncated"], true);
  ASSERT_EQ(listed["entries"].size(), 300u);
  EXPECT_EQ(listed["entries"][0]["name"], "Dir0");
  EXPECT_EQ(listed["entries"][0]["kind"], "directory");
  EXPECT_EQ(listed["entries"][11]["name"], "f1000.txt");
  EXPECT_EQ(listed["entries"][299]["name"], "f1288.txt");
  // An absolute path inside the root is the same folder.
  EXPECT_EQ(run("local_list", at(root_))["total"], 301);
}

TEST_F(LocalToolsTest, PathsOutsideTheRootAreRefused) {
  std::filesystem::create_directories(dir_ / "outside");
  write_file(dir_ / "outside" / "secret.txt", "s");
  std::filesystem::create_symlink(dir_ / "outside", file("link"));
  for (const std::string& path : {(dir_ / "outside").string(), std::string("link"), std::string("../outside")}) {
    const AppError error = error_of([&] { (void)run("local_list", at(path)); });
    EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied) << path;
    EXPECT_EQ(error.suggestion, "O Quorvalent só acessa caminhos dentro da pasta Local escolhida.") << path;
  }
  const AppError unread = error_of([&] { (void)run("local_read_text", at("link/secret.txt")); });
  EXPECT_EQ(unread.kind, AppErrorKind::PermissionDenied);
  // A folder the user never opened is refused with the picker's advice.
  const AppError foreign = error_of([&] {
    (void)run("local_list", Json{{"root", (dir_ / "outside").string()}, {"path", ""}});
  });
  EXPECT_EQ(foreign.suggestion, "Abra novamente esta pasta pelo seletor do workspace Local.");
}

TEST_F(LocalToolsTest, ReadsAreCutForContextAndBoundedBySize) {
  // 60,000 bytes of two-byte letters after one ASCII byte: the cut at
  // 49,152 would split a letter, so one byte less is kept.
  std::string text = "a";
  while (text.size() < 60000) text += "é";
  text.resize(59999);
  text += "z";
  write_file(file("long.txt"), text);
  const Json read = run("local_read_text", at("long.txt"));
  EXPECT_EQ(read["size"], 60000);
  EXPECT_EQ(read["truncated"], true);
  EXPECT_EQ(read["content"].get<std::string>().size(), 49151u);
  EXPECT_EQ(read["path"], file("long.txt").string());
  EXPECT_EQ(read["notice"].get<std::string>().rfind("Conteúdo cortado em 49151 bytes de 60000 totais", 0), 0u);

  write_file(file("limit.txt"), std::string(5242880, 'a'));
  EXPECT_EQ(run("local_read_text", at("limit.txt"))["size"], 5242880);
  write_file(file("over.txt"), std::string(5242881, 'a'));
  const AppError over = error_of([&] { (void)run("local_read_text", at("over.txt")); });
  EXPECT_EQ(over.kind, AppErrorKind::FileTooLarge);
  EXPECT_EQ(over.message, "O arquivo tem 5.0 MB e ultrapassa o limite de 5.0 MB para edição.");

  const AppError missing = error_of([&] { (void)run("local_read_text", at("nope.txt")); });
  EXPECT_EQ(missing.kind, AppErrorKind::NotFound);
  // Arguments are read in order: root before path.
  EXPECT_EQ(error_of([&] {
              (void)run("local_read_text", Json{{"path", "a"}});
            }).message,
            "A ferramenta exige o campo root.");
  EXPECT_EQ(error_of([&] {
              (void)run("local_read_text", Json{{"root", root_}});
            }).message,
            "A ferramenta exige o campo path.");
}

TEST_F(LocalToolsTest, WritesCreateReplaceAndEmpty) {
  const Json created = run("local_write_text", at("new.txt", Json{{"content", "olá\n"}}));
  EXPECT_EQ(created["created"], true);
  EXPECT_EQ(created["path"], root_ + "/new.txt");
  EXPECT_EQ(created["size"], 5);
  EXPECT_EQ(created["contentHash"], text::sha256_hex("olá\n"));
  EXPECT_EQ(read_file(file("new.txt")), "olá\n");

  const Json replaced = run("local_write_text", at("new.txt", Json{{"content", "two"}}));
  EXPECT_EQ(replaced["created"], false);
  EXPECT_EQ(read_file(file("new.txt")), "two");

  // Emptying a file is allowed here; asking the user first is the
  // dispatcher's business.
  EXPECT_EQ(run("local_write_text", at("new.txt", Json{{"content", ""}}))["size"], 0);
  EXPECT_EQ(read_file(file("new.txt")), "");

  // A file whose encoding carries a byte-order mark keeps it.
  write_file(file("bom.txt"), "\xEF\xBB\xBFold");
  (void)run("local_write_text", at("bom.txt", Json{{"content", "new"}}));
  EXPECT_EQ(read_file(file("bom.txt")), "\xEF\xBB\xBFnew");
}

TEST_F(LocalToolsTest, AFailedFirstWriteLeavesNothingBehind) {
  const AppError missing_folder = error_of([&] {
    (void)run("local_write_text", at("no/such/dir/a.txt", Json{{"content", "x"}}));
  });
  EXPECT_EQ(missing_folder.kind, AppErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(file("no")));

  const AppError outside = error_of([&] {
    (void)run("local_write_text", at((dir_ / "escape.txt").string(), Json{{"content", "x"}}));
  });
  EXPECT_EQ(outside.kind, AppErrorKind::PermissionDenied);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.txt"));
}

TEST(ListConnections, EveryProfileInNameOrderWithoutSecrets) {
  test::TempDir dir;
  auto credentials = std::make_shared<InMemoryCredentialStore>();
  Profile ssh{.id = "p-ssh", .name = "beta", .kind = ProfileKind::Ssh, .host = "h", .port = 22, .username = "u"};
  ssh.auth_method = AuthMethod::PrivateKey;
  ssh.private_key_path = "/home/u/.ssh/id_ed25519";
  ssh.remote_dir = "/srv";
  Profile s3{.id = "p-s3", .name = "Alpha", .kind = ProfileKind::S3};
  s3.bucket = "b";
  s3.region = "r";
  s3.access_key_id = "AKIAEXAMPLE";
  s3.environment = Environment::Production;
  Profile db{.id = "p-db", .name = "gamma", .kind = ProfileKind::Database, .host = "db"};
  db.db_engine = DbEngine::Postgres;
  db.database = "app";
  auto store =
      std::make_shared<ProfileStore>(dir.path() / "profiles.json", std::vector<Profile>{ssh, s3, db}, credentials);
  const AppState handles = state_with(store, create_database_manager(std::make_shared<PerformanceRecorder>()));
  CancellationToken cancel;
  const Json listed = run_codex_tool(handles, "list_connections", Json{{"_ownerLabel", "main"}}, cancel);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "Alpha");
  EXPECT_EQ(listed[1]["name"], "beta");
  EXPECT_EQ(listed[2]["name"], "gamma");
  EXPECT_EQ(listed[0], json::parse(
                           R"({"activeDatabase":null,"bucket":"b","configuredDatabase":null,
    "connected":false,"databaseEngine":null,"environment":"production","host":null,"id":"p-s3","kind":"s3",
    "name":"Alpha","port":null,"region":"r","remoteDir":null,"username":null})"));
  EXPECT_EQ(listed[1]["port"], 22);
  EXPECT_EQ(listed[1]["remoteDir"], "/srv");
  EXPECT_EQ(listed[2]["databaseEngine"], "postgres");
  EXPECT_EQ(listed[2]["configuredDatabase"], "app");
  EXPECT_EQ(listed[2]["connected"], false);
  const std::string text = listed.dump();
  EXPECT_EQ(text.find("AKIAEXAMPLE"), std::string::npos);
  EXPECT_EQ(text.find("id_ed25519"), std::string::npos);

  // No profiles: a bare empty array.
  const AppState empty =
      state_with(std::make_shared<ProfileStore>(dir.path() / "none.json", std::vector<Profile>{}, credentials));
  EXPECT_EQ(run_codex_tool(empty, "list_connections", Json{{"_ownerLabel", "main"}}, cancel), Json::array());
}

}  // namespace
}  // namespace qv

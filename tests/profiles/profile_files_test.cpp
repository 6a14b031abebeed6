// read_import_file and write_export_file, and the promise that no secret
// reaches a file, a log line or an answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "errors/app_error.h"
#include "logging/log.h"
#include "profiles/import_export.h"
#include "profiles_fixture.h"

namespace qv {
namespace {

using test::database_input;
using test::s3_input;
using test::ssh_input;

class ProfileFiles : public test::ProfilesFixture {
 protected:
  Json read_import(const std::filesystem::path& path) { return call("read_import_file", Json{{"path", path.string()}}).value; }
  test::Answer write_export(const std::filesystem::path& path, const std::string& contents) {
    return call("write_export_file", Json{{"path", path.string()}, {"contents", contents}});
  }
  test::TempDir files_;
};

TEST_F(ProfileFiles, ImportReadsRegularUtf8FilesWhole) {
  const std::string text = "\xEF\xBB\xBF{\"perfis\": [\"ação\"]}\n";
  test::write_file(files_ / "perfis.json", text);
  EXPECT_EQ(ok("read_import_file", Json{{"path", (files_ / "perfis.json").string()}}), text);

  EXPECT_EQ(read_import(files_ / "nada.json")["message"], "\"arquivo\" não foi encontrado.");
  test::write_file(files_ / "latin1.txt", "a\xE7\xE3o");
  EXPECT_EQ(read_import(files_ / "latin1.txt")["kind"], "internal");
}

TEST_F(ProfileFiles, ImportRefusesWhatIsNotASmallRegularFile) {
  const std::filesystem::path fifo = files_ / "fila";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path big = files_ / "grande.json";
  test::write_file(big, "");
  std::filesystem::resize_file(big, kMaxImportFileBytes + 1);  // sparse: nothing is really written
  const std::filesystem::path at_limit = files_ / "limite.json";
  test::write_file(at_limit, "");
  std::filesystem::resize_file(at_limit, kMaxImportFileBytes);  // zero bytes are valid UTF-8

  // None of these may block or read without end.
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero"), files_.path()}) {
    SCOPED_TRACE(path.string());
    const Json error = read_import(path);
    EXPECT_EQ(error["kind"], "validation");
    EXPECT_EQ(error["message"], "O caminho selecionado não é um arquivo comum.");
  }
  EXPECT_EQ(read_import(big)["kind"], "file_too_large");
  EXPECT_EQ(ok("read_import_file", Json{{"path", at_limit.string()}}).get<std::string>().size(), kMaxImportFileBytes);
}

TEST_F(ProfileFiles, ExportReplacesTheFileOrLeavesItWhole) {
  const std::filesystem::path target = files_ / "export.json";
  EXPECT_TRUE(write_export(target, "primeira").ok);
  EXPECT_TRUE(write_export(target, "ação").ok);
  EXPECT_EQ(test::read_file(target), "ação");

  const test::Answer missing_folder = write_export(files_ / "nao-existe" / "x.json", "x");
  EXPECT_FALSE(missing_folder.ok);
  EXPECT_EQ(missing_folder.value["kind"], "not_found");
  EXPECT_FALSE(write_export(files_.path(), "x").ok);

  // A link keeps pointing at the replaced file.
  std::filesystem::create_symlink(target, files_ / "atalho.json");
  EXPECT_TRUE(write_export(files_ / "atalho.json", "pelo atalho").ok);
  EXPECT_TRUE(std::filesystem::is_symlink(files_ / "atalho.json"));
  EXPECT_EQ(test::read_file(target), "pelo atalho");

  // A write that fails part-way (the file-size limit) keeps the old content
  // and leaves no temporary file.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error_text;
  try {
    write_export_file(target.string(), std::string(4096, 'x'));
  } catch (const AppError& error) {
    error_text = error.message;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_FALSE(error_text.empty());
  EXPECT_EQ(test::read_file(target), "pelo atalho");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(files_.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // export.json and atalho.json
}

// Every file under `root` and every captured log line, searched for `needle`.
std::vector<std::string> places_holding(const std::filesystem::path& root, const std::vector<log::Record>& records,
                                        const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && test::read_file(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  for (const log::Record& record : records) {
    if (record.text().find(needle) != std::string::npos) found.push_back("log: " + record.text());
  }
  return found;
}

TEST_F(ProfileFiles, NoSecretReachesAFileALogLineOrAnAnswer) {
  log::Capture capture;
  const std::vector<std::string> secrets = {"SEGREDO-ssh-1", "SEGREDO-frase-2", "SEGREDO-s3-3", "SEGREDO-banco-4",
                                            "SEGREDO-novo-5"};
  std::vector<Json> answers;
  auto keep = [&](test::Answer answer) { answers.push_back(answer.value); };

  Json ssh = ssh_input();
  ssh["password"] = secrets[0];
  ssh["passphrase"] = secrets[1];
  Json s3 = s3_input();
  s3["secretAccessKey"] = secrets[2];
  Json db = database_input();
  db["password"] = secrets[3];
  for (const Json& input : {ssh, s3, db}) keep(call("create_profile", Json{{"input", input}}));
  keep(call("import_profile", Json{{"input", ssh}}));
  const std::string id = answers[0]["id"];
  keep(call("duplicate_profile", Json{{"id", id}}));
  Json changed = ssh;
  changed["password"] = secrets[4];
  keep(call("update_profile", Json{{"id", id}, {"input", changed}}));
  // Refusals and store failures carry no secret either.
  Json invalid = ssh;
  invalid["port"] = 0;
  keep(call("create_profile", Json{{"input", invalid}}));
  invalid["port"] = "x";
  keep(call("create_profile", Json{{"input", invalid}}));
  credentials_->fails = [](auto, std::string_view) { return true; };
  keep(call("create_profile", Json{{"input", ssh}}));
  keep(call("update_profile", Json{{"id", id}, {"input", ssh}}));
  credentials_->fails = nullptr;
  keep(call("write_export_file", Json{{"path", (dir_ / "export.json").string()}, {"contents", ok("list_profiles").dump()}}));
  keep(call("delete_profile", Json{{"id", answers[1]["id"]}}));

  EXPECT_EQ(secret(id, ProfileSecretKind::Password), secrets[4]);  // they did reach the credential store
  EXPECT_FALSE(capture.with_message("erro no gerenciador de credenciais").empty());
  for (const std::string& s : secrets) {
    EXPECT_EQ(places_holding(dir_.path(), capture.records(), s), std::vector<std::string>{}) << s;
    for (const Json& answer : answers) EXPECT_EQ(answer.dump().find(s), std::string::npos) << answer.dump();
  }
}

}  // namespace
}  // namespace qv

// The multi-file save, deleting, creating, permissions, copying and renaming
// against the real sshd.
#include "sftp/operations.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "local/local_listing.h"
#include "logging/log.h"
#include "sftp/reads.h"
#include "sftp_fixture.h"
#include "spreadsheet/write/blank_workbook.h"
#include "text/digest.h"

namespace qv {
namespace {

using test::error_of;
using test::write_file;

class SftpOperations : public test::SftpFolder {
 protected:
  RemoteTransactionWrite write_of(const std::string& name, std::string content, const std::string& loaded) {
    return RemoteTransactionWrite{path(name), std::move(content), text::sha256_hex(loaded), false};
  }
  void make_root_owned_folder(const std::string& name) {
    std::filesystem::create_directory(path(name));
    write_file(path(name + "/inside"), "x");
  }
};

TEST_F(SftpOperations, TransactionReplacesEveryFileAndKeepsPermissions) {
  put("a.txt", "a", 0640);
  put("b.txt", "\xEF\xBB\xBF" "b", 0664);
  const auto written = write_remote_files_transaction(
      *sftp_, {write_of("a.txt", "A", "a"), write_of("b.txt", "B", "\xEF\xBB\xBF" "b")});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(local("a.txt"), "A");
  EXPECT_EQ(local("b.txt"), "\xEF\xBB\xBF" "B");
  EXPECT_EQ(mode("a.txt"), 0640u);
  EXPECT_EQ(mode("b.txt"), 0664u);
  EXPECT_EQ(written[1].path, path("b.txt"));
  EXPECT_EQ(written[1].size, 4u);
  EXPECT_EQ(written[1].content_hash, text::sha256_hex("\xEF\xBB\xBF" "B"));
  EXPECT_TRUE(written[1].modified_at.has_value());
  EXPECT_EQ(json::encode(written[0]).dump().substr(0, 8), "{\"path\":");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt"})) << "no temporary or backup file remains";
}

TEST_F(SftpOperations, TransactionChecksFailBeforeAnyTargetChanges) {
  put("a.txt", "a");
  put("b.txt", "b");
  folder("dir");
  const auto wrong = [&](std::vector<RemoteTransactionWrite> writes) {
    return error_of([&] { write_remote_files_transaction(*sftp_, writes); });
  };
  std::vector<RemoteTransactionWrite> many;
  for (int i = 0; i < 33; ++i) many.push_back(write_of("f" + std::to_string(i), "x", "x"));
  EXPECT_EQ(wrong({}).message, "A transação de arquivos está vazia.");
  EXPECT_EQ(wrong(many).message, "A transação excede o limite de 32 arquivos.");
  EXPECT_EQ(wrong({write_of("a.txt", "A", "a"), write_of("a.txt", "B", "a")}).message,
            "O arquivo \"" + path("a.txt") + "\" aparece mais de uma vez na transação.");
  RemoteTransactionWrite upper = write_of("a.txt", "A", "a");
  for (char& c : upper.expected_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(wrong({upper}).kind, AppErrorKind::FileChanged);
  EXPECT_EQ(wrong({write_of("a.txt", "A", "a"), write_of("b.txt", "B", "stale")}).kind, AppErrorKind::FileChanged);
  EXPECT_EQ(wrong({write_of("a.txt", "", "a")}).kind, AppErrorKind::WouldEmptyFile);
  EXPECT_EQ(wrong({write_of("a.txt", "A", "a"), write_of("nada", "N", "")}).message,
            "\"" + path("nada") + "\" não foi encontrado.");
  // Neither is opened: the server would hold the FIFO's open, and with it
  // the session.
  const std::string fifo = make_fifo("pipe");
  for (const char* name : {"dir", "pipe"}) {
    const AppError refusal =
        wrong({write_of("a.txt", "A", "a"), RemoteTransactionWrite{path(name), "x", text::sha256_hex(""), false}});
    EXPECT_EQ(refusal.kind, AppErrorKind::Validation) << name;
    EXPECT_EQ(refusal.message, "Uma entrada da transação não é um arquivo.") << name;
  }
  EXPECT_FALSE(release_fifo_reader(fifo)) << "the FIFO was opened";
  EXPECT_EQ(local("a.txt"), "a");
  EXPECT_EQ(local("b.txt"), "b");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt", "dir", "pipe"}));
}

TEST_F(SftpOperations, TransactionDetectsAChangeMadeAfterItsCheck) {
  // The same file under two spellings passes the checks twice against the
  // old content; when the second replacement comes, the file already holds
  // the first one's content. That must not be dropped with its backup: the
  // whole transaction is undone instead.
  put("a.txt", "original");
  const AppError error = error_of([&] {
    write_remote_files_transaction(*sftp_, {RemoteTransactionWrite{path("a.txt"), "one", text::sha256_hex("original"), false},
                                            RemoteTransactionWrite{base_ + "//a.txt", "two", text::sha256_hex("original"), false}});
  });
  EXPECT_EQ(error.kind, AppErrorKind::FileChanged);
  EXPECT_EQ(local("a.txt"), "original");
  EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
}

TEST_F(SftpOperations, TransactionOnRestrictedServers) {
  put("open.txt", "a", 0644);
  put("private.txt", "a", 0600);
  put("group.txt", "a", 0664);
  std::shared_ptr<SshConnection> refusing_connection;
  const auto refusing =
      test::open_test_sftp(test::service_port("QV_TEST_SSH_PORT_NO_SETSTAT"), refusing_connection);
  log::Capture capture;
  write_remote_files_transaction(*refusing, {write_of("open.txt", "b", "a")});
  EXPECT_EQ(local("open.txt"), "b");
  EXPECT_EQ(capture.with_message("servidor SFTP recusou SETSTAT, mas o arquivo temporário já preserva as permissões").size(), 1u);
  // A server that cannot change a file's mode later makes the temporary
  // file with it, so an owner-only file stays owner-only.
  write_remote_files_transaction(*refusing, {write_of("private.txt", "b", "a")});
  EXPECT_EQ(local("private.txt"), "b");
  EXPECT_EQ(mode("private.txt"), 0600u);

  // Bits that its umask takes away at creation are not faked.
  const AppError denied = error_of([&] { write_remote_files_transaction(*refusing, {write_of("group.txt", "b", "a")}); });
  EXPECT_EQ(denied.kind, AppErrorKind::PermissionDenied);
  EXPECT_EQ(denied.message, "Permissão negada ao acessar \"" + path("group.txt") + "\".");
  EXPECT_EQ(local("group.txt"), "a");

  std::shared_ptr<SshConnection> read_only_connection;
  const auto read_only = test::open_test_sftp(test::service_port("QV_TEST_SSH_PORT_READ_ONLY"), read_only_connection);
  const AppError read_only_denied =
      error_of([&] { write_remote_files_transaction(*read_only, {write_of("group.txt", "b", "a")}); });
  // The server reads the target and refuses only the temporary file beside
  // it, which the error names, not the target.
  EXPECT_EQ(read_only_denied.kind, AppErrorKind::PermissionDenied);
  const std::string before = "Permissão negada ao acessar \"" + path("group.txt") + ".quorvalent-transaction-";
  const std::string after = "-0.tmp\".";
  const std::string& message = read_only_denied.message;
  ASSERT_EQ(message.size(), before.size() + 36 + after.size()) << message;
  EXPECT_TRUE(message.starts_with(before)) << message;
  EXPECT_TRUE(message.ends_with(after)) << message;
  EXPECT_EQ(message.substr(before.size(), 36).find_first_not_of("0123456789abcdef-"), std::string::npos) << message;
  EXPECT_EQ(local("group.txt"), "a");
  EXPECT_EQ(names(), (std::vector<std::string>{"group.txt", "open.txt", "private.txt"}));
}

TEST_F(SftpOperations, DeleteRemovesFilesLinksAndWholeTrees) {
  folder("keep");
  put("keep/k", "k");
  sftp_->symlink(path("keep"), path("link"));
  folder("tree");
  folder("tree/sub");
  put("tree/sub/c.txt", "c");
  put("tree/.hidden", "h");
  put("file", "f");

  sftp_remove_path(*sftp_, path("link"));
  sftp_remove_path(*sftp_, path("tree") + "/");
  sftp_remove_path(*sftp_, path("file"));
  EXPECT_EQ(names(), std::vector<std::string>{"keep"});
  EXPECT_EQ(local("keep/k"), "k") << "a link's target is left alone";

  const AppError missing = error_of([&] { sftp_remove_path(*sftp_, path("nada")); });
  EXPECT_EQ(missing.kind, AppErrorKind::NotFound);
  EXPECT_EQ(missing.message, "\"" + path("nada") + "\" não foi encontrado.");
}

TEST_F(SftpOperations, DeleteStopsAtTheFirstEntryTheServerRefuses) {
  folder("d");
  make_root_owned_folder("d/locked");
  const AppError error = error_of([&] { sftp_remove_path(*sftp_, path("d")); });
  EXPECT_EQ(error.kind, AppErrorKind::PermissionDenied);
  EXPECT_EQ(error.message, "Permissão negada ao acessar \"" + path("d/locked/inside") + "\".");
  EXPECT_TRUE(exists("d/locked/inside"));
}

TEST_F(SftpOperations, RemotePathAndNameRules) {
  struct Case {
    std::string path;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"/srv/app/notes.txt", ""},
      {"/srv/app/dir/", ""},
      {"", "O caminho remoto é inválido."},
      {"relative.txt", "O caminho remoto é inválido."},
      {"/", "O caminho remoto é inválido."},
      {"/srv/a\tb", "O caminho remoto é inválido."},
      {"/srv/a\xC2\x85"
       "b",
       "O caminho remoto é inválido."},
      {std::string("/srv/a\0b", 8), "O caminho remoto é inválido."},
      {"/srv/../etc", "O caminho remoto não pode conter segmentos . ou .."},
      {"/srv/./a", "O caminho remoto não pode conter segmentos . ou .."},
      {"/srv/..", "O caminho remoto não pode conter segmentos . ou .."},
      {"//", "Informe apenas um nome remoto, sem barras ou segmentos de caminho."},
      {"/srv/a\\b", "Informe apenas um nome remoto, sem barras ou segmentos de caminho."},
      {"/srv/ ", "Informe apenas um nome remoto, sem barras ou segmentos de caminho."},
  };
  for (const Case& c : cases) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_remote_file_path(c.path)) << c.path;
    } else {
      EXPECT_EQ(error_of([&] { validate_remote_file_path(c.path); }).message, c.message) << c.path;
    }
  }

  struct Rename {
    std::string path;
    std::string name;
    std::string target;  // or the refusal
  };
  const std::string bad_name = "Informe apenas um nome remoto, sem barras ou segmentos de caminho.";
  const std::string root = "A raiz do servidor não pode ser renomeada.";
  for (const Rename& r : std::vector<Rename>{{"/srv/app/a.txt", "b.txt", "/srv/app/b.txt"},
                                             {"/a.txt", "b.txt", "/b.txt"},
                                             {"a.txt", "b.txt", "./b.txt"},
                                             {"/srv/app/", "web", "/srv/web"},
                                             {"/srv//app", "web", "/srv/web"},
                                             {"/srv/a", "  b  ", "/srv/b"},
                                             {"/srv/a", "\tb", "/srv/b"},
                                             {"/srv/a", "b\tc", bad_name},
                                             {"/srv/a", "..", bad_name},
                                             {"/srv/a", "x/y", bad_name},
                                             {"/srv/a", "   ", bad_name},
                                             {"", "..", root},
                                             {"///", "b", root}}) {
    try {
      EXPECT_EQ(rename_target_path(r.path, r.name), r.target) << r.path << " " << r.name;
    } catch (const AppError& error) {
      EXPECT_EQ(error.message, r.target) << r.path << " " << r.name;
    }
  }
}

TEST_F(SftpOperations, CreateFilesFoldersAndWorkbooks) {
  const SftpWriteResult created = sftp_create_file(*sftp_, path("notes.txt"), blank_workbook_for);
  EXPECT_EQ(created.size, 0u);
  EXPECT_EQ(created.content_hash, text::sha256_hex(""));
  EXPECT_TRUE(created.modified_at.has_value());
  EXPECT_EQ(error_of([&] { sftp_create_file(*sftp_, path("notes.txt"), blank_workbook_for); }).message,
            "\"" + path("notes.txt") + "\" já existe.");

  const SftpWriteResult workbook = sftp_create_file(*sftp_, path("Report.XLSX"), blank_workbook_for);
  const std::string bytes = local("Report.XLSX");
  EXPECT_EQ(workbook.size, bytes.size());
  EXPECT_EQ(workbook.content_hash, text::sha256_hex(bytes));
  const auto parts = list_archive_entries(bytes);
  ASSERT_EQ(parts.size(), 9u);
  EXPECT_EQ(parts[0].name, "[Content_Types].xml");
  EXPECT_EQ(bytes, create_spreadsheet_file());
  for (const char* plain : {".xlsx", "data.xlsx.bak", "data.xls"}) {
    EXPECT_EQ(sftp_create_file(*sftp_, path(plain), blank_workbook_for).size, 0u) << plain;
    EXPECT_EQ(local(plain), "");
  }

  sftp_create_dir(*sftp_, path("dir"));
  EXPECT_EQ(error_of([&] { sftp_create_dir(*sftp_, path("dir")); }).message, "\"" + path("dir") + "\" já existe.");
  EXPECT_EQ(error_of([&] { sftp_create_dir(*sftp_, path("a/b")); }).kind, AppErrorKind::NotFound);
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(error_of([&] { sftp_create_file(*sftp_, base_ + "/../x", blank_workbook_for); }).message,
            "O caminho remoto não pode conter segmentos . ou ..");

  std::shared_ptr<SshConnection> connection;
  const auto read_only = test::open_test_sftp(test::service_port("QV_TEST_SSH_PORT_READ_ONLY"), connection);
  const AppError refused = error_of([&] { sftp_create_file(*read_only, path("ro.txt"), blank_workbook_for); });
  EXPECT_EQ(refused.kind, AppErrorKind::PermissionDenied);
  // Named by the path asked for, not by the temporary file's name.
  EXPECT_EQ(refused.message, "Permissão negada ao acessar \"" + path("ro.txt") + "\".");
  EXPECT_FALSE(exists("ro.txt"));
}

TEST_F(SftpOperations, PermissionsAreSetAsGiven) {
  put("a", "a", 0600);
  for (std::uint32_t value : {0755u, 07777u & 0777u, 0u, 0644u}) {
    sftp_set_permissions(*sftp_, path("a"), value);
    EXPECT_EQ(mode("a"), value);
  }
  EXPECT_EQ(error_of([&] { sftp_set_permissions(*sftp_, path("a"), 4096); }).message,
            "Permissões inválidas: use um valor octal entre 000 e 7777.");
  EXPECT_EQ(mode("a"), 0644u);
  EXPECT_EQ(error_of([&] { sftp_set_permissions(*sftp_, path("nada"), 0644); }).kind, AppErrorKind::NotFound);
}

TEST_F(SftpOperations, CopyFilesAndTrees) {
  folder("app");
  put("app/a.txt", "a");
  put("app/.env", "e");
  folder("app/sub");
  folder("app/sub/empty");
  put("app/sub/b.txt", "b");
  folder("backup");
  folder("application");

  sftp_copy_path(*sftp_, path("app/a.txt"), path("backup"));
  EXPECT_EQ(local("backup/a.txt"), "a");
  sftp_copy_path(*sftp_, path("app/.env"), path("backup") + "/");
  EXPECT_EQ(local("backup/.env"), "e");
  sftp_copy_path(*sftp_, path("app"), path("application"));
  EXPECT_EQ(names("application/app"), (std::vector<std::string>{".env", "a.txt", "sub"}));
  EXPECT_EQ(names("application/app/sub"), (std::vector<std::string>{"b.txt", "empty"}));
  EXPECT_EQ(local("application/app/sub/b.txt"), "b");
}

TEST_F(SftpOperations, CopyRefusalsChangeNothing) {
  folder("app");
  folder("app/sub");
  put("app/a.txt", "a");
  folder("backup");
  put("backup/a.txt", "old");
  sftp_->symlink(path("app/sub"), path("sub-link"));
  struct Case {
    std::string source;
    std::string dest;
    std::string message;
  };
  const std::vector<Case> cases{
      {path("app/a.txt"), path("app"), "Não é possível colar um item dentro dele mesmo."},
      {path("app/a.txt"), path("backup"), "\"" + path("backup/a.txt") + "\" já existe no destino."},
      {path("app"), path("app/sub"), "Não é possível colar uma pasta dentro dela mesma."},
      {path("app") + "/", path("app/sub"), "Não é possível colar uma pasta dentro dela mesma."},
      // The same folder under other spellings.
      {path("app"), path("sub-link"), "Não é possível colar uma pasta dentro dela mesma."},
      {path("app"), base_ + "//app/sub", "Não é possível colar uma pasta dentro dela mesma."},
      {path("app"), path("app/sub/../sub"), "Não é possível colar uma pasta dentro dela mesma."},
      {"/", path("backup"), "Caminho de origem inválido."},
      {"", path("backup"), "Caminho de origem inválido."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { sftp_copy_path(*sftp_, c.source, c.dest); }).message, c.message) << c.source << " " << c.dest;
  }
  EXPECT_EQ(names("app/sub"), std::vector<std::string>{});
  EXPECT_EQ(local("backup/a.txt"), "old");
  EXPECT_EQ(error_of([&] { sftp_copy_path(*sftp_, path("nada"), path("backup")); }).kind, AppErrorKind::NotFound);
  EXPECT_EQ(error_of([&] { sftp_copy_path(*sftp_, path("app"), path("missing")); }).kind, AppErrorKind::NotFound);
}

TEST_F(SftpOperations, RenameWithinTheFolder) {
  put("a.txt", "a");
  folder("dir");
  EXPECT_EQ(sftp_rename_path(*sftp_, path("a.txt"), " b.txt "), path("b.txt"));
  EXPECT_EQ(local("b.txt"), "a");
  EXPECT_EQ(sftp_rename_path(*sftp_, path("b.txt"), "b.txt"), path("b.txt"));
  EXPECT_EQ(error_of([&] { sftp_rename_path(*sftp_, path("b.txt"), "dir"); }).message,
            "\"" + path("dir") + "\" já existe.");
  EXPECT_EQ(error_of([&] { sftp_rename_path(*sftp_, path("dir") + "/", "dir"); }).message,
            "\"" + path("dir") + "\" já existe.");
  EXPECT_EQ(error_of([&] { sftp_rename_path(*sftp_, path("nada"), "x"); }).message,
            "\"" + path("nada") + "\" não foi encontrado.");
  EXPECT_EQ(names(), (std::vector<std::string>{"b.txt", "dir"}));
}

TEST(SftpSpreadsheet, BlankWorkbookReadsBack) {
  const std::string bytes = create_spreadsheet_file();
  std::vector<std::string> names;
  for (const auto& entry : list_archive_entries(bytes)) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "docProps/app.xml",
                                             "docProps/core.xml", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                             "xl/theme/theme1.xml", "xl/styles.xml", "xl/worksheets/sheet1.xml"}));
}

}  // namespace
}  // namespace qv

// The DOCX export over SFTP through the dispatcher, against the real sshd: the
// window check, the conflict check on the remote file, the replacement that
// keeps the mode and leaves no temporary file, the index invalidation, and a
// server that refuses writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "../sftp/session_app.h"
#include "../sftp/sftp_fixture.h"
#include "support/python_fixture.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv {
namespace {

constexpr const char* kMakeRemoteDocument = R"PY(
import sys, docx
d = docx.Document(); d.add_heading("Relatório remoto", 1); d.add_paragraph(sys.argv[2])
d.save(sys.argv[1])
)PY";

constexpr std::uint64_t kRemoteReadLimit = 26'214'400;

class SftpDocxExport : public test::WithSessionApp<test::SftpFolder> {
 protected:
  void SetUp() override {
    WithSessionApp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    QV_REQUIRE_PYTHON_MODULES("docx");
    test::run_python(kMakeRemoteDocument, {(work_ / "a.docx").string(), "primeiro"});
    test::run_python(kMakeRemoteDocument, {(work_ / "b.docx").string(), "segundo"});
    bytes_ = test::read_file(work_ / "a.docx");
    other_bytes_ = test::read_file(work_ / "b.docx");
  }

  Json args(const std::string& target, const std::string& bytes,
            const std::optional<std::string>& expected = std::nullopt) const {
    Json out{{"sessionId", session_}, {"path", target}, {"contentBase64", text::base64_encode(bytes)}};
    if (expected) out["expectedHash"] = *expected;
    return out;
  }

  // Written on disk as root (the server is this machine), owned by the test
  // user as if it had been uploaded.
  void local_file(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    test::write_file(path(name), bytes);
    ASSERT_EQ(::chown(path(name).c_str(), owner_uid(), owner_gid()), 0);
    ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
  }

  test::TempDir work_;
  std::string bytes_;
  std::string other_bytes_;
};

TEST_F(SftpDocxExport, WritesTheBytesKeepingTheModeAndInvalidatesTheProfilesIndex) {
  record_invalidations();
  put("Relatorio.docx", "versão antiga", 0640);
  const Json created = ok("documents_export_sftp", args(path("Novo.DOCX"), bytes_));
  EXPECT_EQ(created.dump(), Json({{"size", bytes_.size()}, {"contentHash", text::sha256_hex(bytes_)}}).dump());
  EXPECT_EQ(local("Novo.DOCX"), bytes_) << "written under the name given, capitals kept";

  const Json replaced =
      ok("documents_export_sftp", args(path("Relatorio.docx"), bytes_, text::sha256_hex("versão antiga")));
  EXPECT_EQ(replaced["contentHash"], text::sha256_hex(bytes_));
  EXPECT_EQ(local("Relatorio.docx"), bytes_);
  EXPECT_EQ(mode("Relatorio.docx"), 0640u);
  // Without a hash an existing file is replaced unchecked.
  ok("documents_export_sftp", args(path("Relatorio.docx"), other_bytes_));
  EXPECT_EQ(local("Relatorio.docx"), other_bytes_);
  EXPECT_EQ(mode("Relatorio.docx"), 0640u);

  EXPECT_EQ(names(), (std::vector<std::string>{"Novo.DOCX", "Relatorio.docx"}));
  EXPECT_EQ(invalidated(), (std::vector<std::string>{"perfil-1", "perfil-1", "perfil-1"}));
}

TEST_F(SftpDocxExport, ARelativePathIsTheServersStartingFolders) {
  ASSERT_TRUE(base_.starts_with(server_.home + "/"));
  const std::string relative = base_.substr(server_.home.size() + 1) + "/relativo.docx";
  ok("documents_export_sftp", args(relative, bytes_));
  EXPECT_EQ(local("relativo.docx"), bytes_);
}

TEST_F(SftpDocxExport, SessionWithoutProfileWritesWithoutInvalidating) {
  record_invalidations();
  add_session("sem-perfil", "");
  Json arguments = args(path("a.docx"), bytes_);
  arguments["sessionId"] = "sem-perfil";
  ok("documents_export_sftp", arguments);
  EXPECT_EQ(local("a.docx"), bytes_);
  EXPECT_TRUE(invalidated().empty());
}

TEST_F(SftpDocxExport, RefusalsWriteNothingAndKeepTheIndex) {
  record_invalidations();
  put("a.docx", "atual", 0600);
  folder("pasta.docx");
  const std::string current = text::sha256_hex("atual");
  std::string upper = current;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string changed =
      "\"" + path("a.docx") + "\" foi alterado fora do Quorvalent desde que você o abriu.";
  struct Case {
    std::string label;
    Json args;
    std::string window;
    std::string kind;
    std::string message;
  };
  Json unknown = args(path("a.docx"), bytes_);
  unknown["sessionId"] = "nenhuma";
  const std::vector<Case> cases{
      {"another window's session", args(path("a.docx"), bytes_), "other", "permission_denied",
       "Permissão negada ao acessar \"sessão de outra janela\"."},
      {"no such session", unknown, "main", "not_found", "\"sessão\" não foi encontrado."},
      {"stale hash", args(path("a.docx"), bytes_, text::sha256_hex("outro")), "main", "file_changed", changed},
      {"upper-case hash", args(path("a.docx"), bytes_, upper), "main", "file_changed", changed},
      {"empty hash", args(path("a.docx"), bytes_, ""), "main", "file_changed", changed},
      {"hash of a missing target", args(path("novo.docx"), bytes_, current), "main", "not_found",
       "\"" + path("novo.docx") + "\" não foi encontrado."},
      {"hash of a folder", args(path("pasta.docx"), bytes_, current), "main", "validation",
       "Isso é uma pasta, não um arquivo."},
      {"not a .docx name", args(path("a.doc"), bytes_), "main", "validation",
       "O destino da exportação deve ser um arquivo .docx válido."},
      {"not a package", args(path("a.docx"), "não é zip"), "main", "validation",
       "O resultado não é um pacote DOCX/ZIP válido."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Json error = refused("documents_export_sftp", c.args, c.window);
    EXPECT_EQ(error["kind"], c.kind);
    EXPECT_EQ(error["message"], c.message);
    EXPECT_EQ(local("a.docx"), "atual");
    EXPECT_EQ(mode("a.docx"), 0600u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.docx", "pasta.docx"}));
  }
  EXPECT_TRUE(invalidated().empty());
}

TEST_F(SftpDocxExport, ATargetOverTheReadLimitIsOnlyRefusedWhenItMustBeRead) {
  const std::string large(kRemoteReadLimit + 1, 'x');
  local_file("grande.docx", large);
  const Json error = refused("documents_export_sftp", args(path("grande.docx"), bytes_, text::sha256_hex(large)));
  EXPECT_EQ(error["kind"], "file_too_large");
  EXPECT_EQ(std::filesystem::file_size(path("grande.docx")), large.size());

  ok("documents_export_sftp", args(path("grande.docx"), bytes_));
  EXPECT_EQ(local("grande.docx"), bytes_);
  EXPECT_EQ(names(), std::vector<std::string>{"grande.docx"});
}

TEST_F(SftpDocxExport, ConcurrentExportsOfOnePathLeaveOneWholeDocument) {
  std::vector<std::future<test::Answer>> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(start("documents_export_sftp", args(path("a.docx"), i % 2 ? bytes_ : other_bytes_)));
  for (auto& answer : answers) EXPECT_TRUE(answer.get().ok);
  const std::string final_bytes = local("a.docx");
  EXPECT_TRUE(final_bytes == bytes_ || final_bytes == other_bytes_);
  EXPECT_EQ(names(), std::vector<std::string>{"a.docx"});
}

TEST_F(SftpDocxExport, AReadOnlyServerIsDeniedAndLeavesNoTemporaryFile) {
  put("a.docx", "atual");
  std::shared_ptr<SshConnection> connection;
  auto read_only = test::open_test_sftp(test::service_port("QV_TEST_SSH_PORT_READ_ONLY"), connection);
  add_session("somente-leitura", "perfil-1", connection, read_only);
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{{"a.docx", std::nullopt}, {"a.docx", text::sha256_hex("atual")}, {"novo.docx", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.expected ? " with its hash" : ""));
    Json arguments = args(path(c.name), bytes_, c.expected);
    arguments["sessionId"] = "somente-leitura";
    const Json error = refused("documents_export_sftp", arguments);
    EXPECT_EQ(error["kind"], "permission_denied");
    EXPECT_EQ(error["message"], "Permissão negada ao acessar \"" + path(c.name) + "\".");
    EXPECT_EQ(local("a.docx"), "atual");
    EXPECT_EQ(names(), std::vector<std::string>{"a.docx"});
  }
}

}  // namespace
}  // namespace qv

// The local DOCX export into real folders: the atomic replacement, the kept
// permission bits, the conflict check and the refusals before any write.
#include "commands/documents/document_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "json/parse.h"
#include "support/python_fixture.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv::documents {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMakeDocument = R"PY(
import sys, docx
d = docx.Document(); d.add_heading("Exportação", 1); d.add_paragraph("texto")
d.save(sys.argv[1])
)PY";

class LocalExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PYTHON_MODULES("docx");
    test::run_python(kMakeDocument, {(dir_ / "source.docx").string()});
    bytes_ = test::read_file(dir_ / "source.docx");
    base64_ = text::base64_encode(bytes_);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  AppError refusal(const std::string& path, const std::string& base64,
                   const std::optional<std::string>& expected = std::nullopt) {
    try {
      (void)export_docx_local(path, base64, expected);
    } catch (const AppError& error) {
      return error;
    }
    ADD_FAILURE() << "export to " << path << " succeeded";
    return AppError(AppErrorKind::Internal, "");
  }

  test::TempDir dir_;
  std::string bytes_;
  std::string base64_;
};

TEST_F(LocalExportTest, WritesTheBytesAsReceivedAndKeepsAnExistingFilesMode) {
  const fs::path target = dir_ / "Relatorio.DOCX";
  const DocumentExportResult created = export_docx_local(target.string(), base64_, std::nullopt);
  EXPECT_EQ(created.size, bytes_.size());
  EXPECT_EQ(created.content_hash, text::sha256_hex(bytes_));
  EXPECT_EQ(test::read_file(target), bytes_);

  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  test::write_file(target, "older content");
  // No expected hash: replaced without a check.
  EXPECT_NO_THROW((void)export_docx_local(target.string(), base64_, std::nullopt));
  EXPECT_EQ(test::read_file(target), bytes_);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // With the current hash the replacement goes on; nothing temporary is left.
  EXPECT_NO_THROW((void)export_docx_local(target.string(), base64_, text::sha256_hex(bytes_)));
  EXPECT_EQ(names(), (std::vector<std::string>{"Relatorio.DOCX", "source.docx"}));
}

TEST_F(LocalExportTest, ReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
  const fs::path outside = dir_ / "outside.txt";
  test::write_file(outside, "keep me");
  fs::create_symlink(outside, dir_ / "link.docx");
  (void)export_docx_local((dir_ / "link.docx").string(), base64_, std::nullopt);
  EXPECT_EQ(test::read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.docx"));
  EXPECT_EQ(test::read_file(dir_ / "link.docx"), bytes_);
}

TEST_F(LocalExportTest, RefusesConflictsAndBadTargetsWithoutWriting) {
  const fs::path target = dir_ / "a.docx";
  test::write_file(target, "current");
  const std::string current_hash = text::sha256_hex("current");
  std::string upper = current_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path;
    std::string base64;
    std::optional<std::string> expected;
    AppErrorKind kind;
    std::string message;
  };
  const std::string changed = "\"" + target.string() + "\" foi alterado fora do Quorvalent desde que você o abriu.";
  const std::vector<Case> cases{
      {target.string(), base64_, text::sha256_hex("other"), AppErrorKind::FileChanged, changed},
      {target.string(), base64_, upper, AppErrorKind::FileChanged, changed},
      {target.string(), base64_, "", AppErrorKind::FileChanged, changed},
      {(dir_ / "missing.docx").string(), base64_, current_hash, AppErrorKind::Internal, "Ocorreu um erro inesperado."},
      {(dir_ / "a.doc").string(), base64_, std::nullopt, AppErrorKind::Validation,
       "O destino da exportação deve ser um arquivo .docx válido."},
      {"a.docx", base64_, std::nullopt, AppErrorKind::Validation, "O destino local deve ser um caminho absoluto."},
      {"C:\\docs\\a.docx", base64_, std::nullopt, AppErrorKind::Validation,
       "O destino local deve ser um caminho absoluto."},
      {(dir_ / "nowhere" / "a.docx").string(), base64_, std::nullopt, AppErrorKind::Validation,
       "A pasta de destino não existe."},
      {(dir_ / "a.docx" / "b.docx").string(), base64_, std::nullopt, AppErrorKind::Validation,
       "A pasta de destino não existe."},
      {target.string(), base64_.substr(0, base64_.size() - 4), std::nullopt, AppErrorKind::Validation,
       "O resultado não é um pacote DOCX/ZIP válido."},
      {target.string(), "", std::nullopt, AppErrorKind::Validation, "O resultado não é um pacote DOCX/ZIP válido."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.expected.value_or("(no hash)"));
    const AppError error = refusal(c.path, c.base64, c.expected);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(test::read_file(target), "current");
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"a.docx", "source.docx"}));
}

// Refused by the system, as a user without root's rights sees it: the export
// runs in a probe process under that user.
TEST_F(LocalExportTest, WhatTheSystemRefusesIsMappedAndNothingIsWritten) {
  const auto user = test::unprivileged_user();
  if (!user) {
    if (test::running_in_ci()) FAIL() << "the unprivileged user " << test::kUnprivilegedUser << " cannot be created";
    GTEST_SKIP() << "needs root to create and switch to the user " << test::kUnprivilegedUser;
  }
  fs::permissions(dir_.path(), fs::perms(0755));
  test::write_file(dir_ / "content.b64", base64_);
  fs::permissions(dir_ / "content.b64", fs::perms(0644));
  fs::create_directory(dir_ / "locked");
  fs::permissions(dir_ / "locked", fs::perms(0755));
  test::write_file(dir_ / "locked" / "current.docx", "current");
  fs::permissions(dir_ / "locked" / "current.docx", fs::perms(0644));
  fs::create_directory(dir_ / "open");
  ASSERT_EQ(::chown((dir_ / "open").c_str(), user->first, user->second), 0);
  test::write_file(dir_ / "open" / "secret.docx", "secret");
  fs::permissions(dir_ / "open" / "secret.docx", fs::perms(0600));

  struct Case {
    fs::path target;
    std::optional<std::string> expected;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases{
      // The folder refuses the temporary file.
      {dir_ / "locked" / "new.docx", std::nullopt, "permission_denied", "Permissão negada ao acessar \"recurso local\"."},
      {dir_ / "locked" / "current.docx", text::sha256_hex("current"), "permission_denied",
       "Permissão negada ao acessar \"recurso local\"."},
      // A current file that cannot be read cannot match a hash.
      {dir_ / "open" / "secret.docx", text::sha256_hex("secret"), "internal", "Ocorreu um erro inesperado."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    std::vector<std::string> command{QV_DOCUMENTS_PROBE, c.target.string(), (dir_ / "content.b64").string()};
    if (c.expected) command.push_back(*c.expected);
    const std::string output = test::run_unprivileged(command);
    const Json answer = json::parse_document(output).value;
    ASSERT_TRUE(answer.contains("error")) << output;
    EXPECT_EQ(answer["error"]["kind"], c.kind);
    EXPECT_EQ(answer["error"]["message"], c.message);
  }
  const auto listing = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(listing(dir_ / "locked"), std::vector<std::string>{"current.docx"});
  EXPECT_EQ(listing(dir_ / "open"), std::vector<std::string>{"secret.docx"});
  EXPECT_EQ(test::read_file(dir_ / "locked" / "current.docx"), "current");
  EXPECT_EQ(test::read_file(dir_ / "open" / "secret.docx"), "secret");
}

}  // namespace
}  // namespace qv::documents

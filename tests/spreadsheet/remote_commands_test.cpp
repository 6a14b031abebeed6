// sftp_read_spreadsheet through the dispatcher, over the test sshd.
#include <gtest/gtest.h>

#include "../sftp/session_app.h"
#include "../sftp/sftp_fixture.h"
#include "json/decode.h"
#include "package_builder.h"
#include "spreadsheet/read/read.h"
#include "spreadsheet_fixture.h"
#include "text/digest.h"

namespace qv {
namespace {

using test::csv_of_size;
using test::kLimit;

// ---- over SFTP -------------------------------------------------------------

class RemoteSpreadsheetRead : public test::WithSessionApp<test::SftpFolder> {};

TEST_F(RemoteSpreadsheetRead, ARemoteWorkbookIsReadThroughTheWindowsSession) {
  const std::string bytes = test::xlsx({{"Remota", test::worksheet(R"(<sheetData><row r="2"><c r="B2" t="b"><v>1</v></c></row></sheetData>)")}});
  put("livro.xlsx", bytes);
  const Json view = ok("sftp_read_spreadsheet", {{"sessionId", session_}, {"path", path("livro.xlsx")}});
  EXPECT_EQ(view, json::encode(read_spreadsheet("livro.xlsx", bytes)));
  EXPECT_EQ(view["sheets"][0]["rows"][1][1], "TRUE");
  EXPECT_EQ(view["contentHash"], text::sha256_hex(bytes));
}

TEST_F(RemoteSpreadsheetRead, RefusalsFollowTheSessionAndTheFile) {
  put("exato.csv", csv_of_size(kLimit));
  put("grande.csv", csv_of_size(kLimit + 1));
  put("notas.txt", "a,b\n");
  folder("dados.xlsx");
  const Json exact = ok("sftp_read_spreadsheet", {{"sessionId", session_}, {"path", path("exato.csv")}});
  EXPECT_EQ(exact["sheets"][0]["rowCount"], (kLimit - 8) / 4 + 1);

  struct Case {
    const char* what;
    std::string session;
    std::string path;
    std::string window;
    const char* kind;
    std::string message;
  };
  const Case cases[] = {
      {"unknown session", "nenhuma", path("exato.csv"), "main", "not_found", "\"sessão\" não foi encontrado."},
      {"another window's session", session_, path("exato.csv"), "other", "permission_denied",
       "Permissão negada ao acessar \"sessão de outra janela\"."},
      {"a folder", session_, path("dados.xlsx"), "main", "validation", "Isso é uma pasta, não um arquivo."},
      {"25 MiB + 1", session_, path("grande.csv"), "main", "file_too_large",
       "O arquivo tem 25.0 MB e ultrapassa o limite de 25.0 MB para edição."},
      {"missing", session_, path("nada.xlsx"), "main", "not_found", "\"" + path("nada.xlsx") + "\" não foi encontrado."},
      {"unsupported extension, read first", session_, path("notas.txt"), "main", "validation",
       "Formato de planilha não suportado. Use XLSX, XLS, XLSB, XLSM, ODS, CSV ou TSV."},
  };
  for (const Case& c : cases) {
    const Json refusal = refused("sftp_read_spreadsheet", {{"sessionId", c.session}, {"path", c.path}}, c.window);
    EXPECT_EQ(refusal["kind"], c.kind) << c.what << ": " << refusal.dump();
    if (std::string(c.kind) != "file_too_large") EXPECT_EQ(refusal["message"], c.message) << c.what;
  }
}

}  // namespace
}  // namespace qv

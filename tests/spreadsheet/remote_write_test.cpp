// sftp_write_spreadsheet through the dispatcher over the test sshd, and the
// save's last check with a change made on the server between the reads.
#include <gtest/gtest.h>

#include "../sftp/session_app.h"
#include "../sftp/sftp_fixture.h"
#include "runtime/keyed_locks.h"
#include "spreadsheet/write/blank_workbook.h"
#include "spreadsheet_files/file_writes.h"
#include "text/digest.h"

namespace qv {
namespace {

constexpr const char* kRemoteConflict =
    "A planilha foi alterada fora do Quorvalent. Reabra o arquivo antes de salvar para não sobrescrever mudanças "
    "recentes.";

Json remote_cell(int row, int column, Json value, const char* sheet) {
  return {{"op", "setCell"},
          {"sheetId", "sheet-1"},
          {"sheetName", sheet},
          {"row", row},
          {"column", column},
          {"cell", {{"value", std::move(value)}, {"valueType", "string"}, {"computedValue", nullptr}}}};
}

class RemoteSpreadsheetWrite : public test::WithSessionApp<test::SftpFolder> {
 protected:
  Json args(const std::string& name, const std::string& hash, Json patches, const std::string& session = "") {
    return {{"sessionId", session.empty() ? session_ : session},
            {"path", path(name)},
            {"expectedHash", hash},
            {"patches", std::move(patches)}};
  }
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    for (const std::string& name : names()) {
      if (name.find(".tervanel-tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
  }
};

TEST_F(RemoteSpreadsheetWrite, ASaveReplacesTheRemoteFileAndDropsTheIndex) {
  const std::string bytes = create_spreadsheet_file();
  put("livro.xlsx", bytes, 0640);
  record_invalidations();
  const Json result = ok("sftp_write_spreadsheet",
                         args("livro.xlsx", text::sha256_hex(bytes), Json::array({remote_cell(2, 1, 42, "Sheet1")})));
  const std::string now = local("livro.xlsx");
  EXPECT_EQ(result["preview"]["contentHash"], text::sha256_hex(now));
  EXPECT_EQ(result["preview"]["sheets"][0]["rows"][2][1], "42");
  EXPECT_EQ(result["size"], now.size());
  const std::string modified = result["modifiedAt"];
  EXPECT_EQ(modified.substr(modified.size() - 6), "+00:00");
  EXPECT_EQ(modified.find('.'), std::string::npos);
  EXPECT_EQ(mode("livro.xlsx"), 0640u);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(invalidated(), std::vector<std::string>{"perfil-1"});
}

TEST_F(RemoteSpreadsheetWrite, RefusalsWriteNothingAndKeepTheIndex) {
  const std::string csv = "a,b\n";
  put("dados.csv", csv);
  put("macro.xlsm", csv);
  const std::string hash = text::sha256_hex(csv);
  record_invalidations();
  struct Case {
    const char* what;
    Json arguments;
    std::string window;
    std::string message;
  };
  const Case cases[] = {
      {"unknown session", args("dados.csv", hash, Json::array({remote_cell(0, 0, 1, "Planilha")}), "nenhuma"), "main",
       "\"sessão\" não foi encontrado."},
      {"another window's session", args("dados.csv", hash, Json::array({remote_cell(0, 0, 1, "Planilha")})), "other",
       "Permissão negada ao acessar \"sessão de outra janela\"."},
      {"stale hash", args("dados.csv", text::sha256_hex("x"), Json::array({remote_cell(0, 0, 1, "Planilha")})), "main",
       kRemoteConflict},
      {"read-only format", args("macro.xlsm", hash, Json::array({remote_cell(0, 0, 1, "Planilha")})), "main",
       "Este formato pode ser visualizado, mas não possui gravação segura. Edite em XLSX, XLSM, CSV ou TSV."},
  };
  for (const Case& c : cases) {
    const Json refusal = refused("sftp_write_spreadsheet", c.arguments, c.window);
    EXPECT_EQ(refusal["message"], c.message) << c.what << ": " << refusal.dump();
  }
  EXPECT_TRUE(refused("sftp_write_spreadsheet", args("dados.csv", hash, Json::array({Json::array()}))).is_string());
  EXPECT_EQ(local("dados.csv"), csv);
  EXPECT_EQ(local("macro.xlsm"), csv);
  EXPECT_TRUE(invalidated().empty());
}

TEST_F(RemoteSpreadsheetWrite, AChangeOnTheServerBetweenTheReadsIsAConflict) {
  const std::string csv = "a,b\n";
  put("dados.csv", csv);
  SpreadsheetPatches patches;
  auto cell = std::make_unique<SpreadsheetCell>();
  cell->value = "z";
  patches.push_back({SpreadsheetPatch::SetCell{"sheet-1", "Planilha", 0, 0, std::move(cell)}});
  KeyedLocks saves;
  try {
    write_remote_spreadsheet(*sftp_, saves, path("dados.csv"), text::sha256_hex(csv), patches,
                             [&] { put("dados.csv", "de outra janela\n"); });
    ADD_FAILURE() << "saved over a change";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, kRemoteConflict);
  }
  EXPECT_EQ(local("dados.csv"), "de outra janela\n");
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace qv

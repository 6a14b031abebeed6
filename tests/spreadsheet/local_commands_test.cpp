// local_read_spreadsheet through the dispatcher.
#include "commands/local/local_commands.h"
#include "commands/spreadsheet/spreadsheet_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "json/decode.h"
#include "package_builder.h"
#include "shell_fixture.h"
#include "spreadsheet/read/read.h"
#include "spreadsheet_fixture.h"
#include "support/temp_dir.h"
#include "text/digest.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::csv_of_size;
using test::kLimit;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class LocalSpreadsheetRead : public test::ShellFixture {
 protected:
  static CommandTable commands() {
    CommandTable table;
    register_local_commands(table);
    register_spreadsheet_commands(table);
    return table;
  }
  LocalSpreadsheetRead() : ShellFixture(commands()) {
    setup();
    root_ = fs::canonical(work_.path()) / "raiz";
    fs::create_directory(root_);
    EXPECT_TRUE(call("local_authorize_root", {{"root", root_.string()}}).ok);
  }
  test::Answer read(const fs::path& path) {
    return call("local_read_spreadsheet", {{"root", root_.string()}, {"path", path.string()}});
  }

  test::TempDir work_;
  fs::path root_;
};

TEST_F(LocalSpreadsheetRead, AWorkbookUnderTheRootIsItsView) {
  const std::string bytes = test::xlsx({{"Vendas", test::worksheet(R"(<sheetData><row r="1"><c r="A1"><v>12</v></c></row></sheetData>)")}});
  write_file(root_ / "Livro.XLSX", bytes);
  const test::Answer answer = read(root_ / "Livro.XLSX");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["contentHash"], text::sha256_hex(bytes));
  EXPECT_EQ(answer.value["sourceFormat"], "xlsx");
  EXPECT_EQ(answer.value["sheets"][0]["name"], "Vendas");
  EXPECT_EQ(answer.value["sheets"][0]["rows"], Json::array({Json::array({"12"})}));
  EXPECT_EQ(answer.value, json::encode(read_spreadsheet("Livro.XLSX", bytes)));
}

TEST_F(LocalSpreadsheetRead, RefusalsComeBeforeAnyParsing) {
  write_file(root_ / "exato.csv", csv_of_size(kLimit));
  write_file(root_ / "grande.csv", csv_of_size(kLimit + 1));
  write_file(root_ / "notas.txt", "a,b\n");
  fs::create_directory(root_ / "dados.xlsx");
  ASSERT_EQ(::mkfifo((root_ / "fila.xlsx").c_str(), 0600), 0);
  // CSV and TSV files are read through a window: the same refusals.
  fs::create_directory(root_ / "pasta.csv");
  ASSERT_EQ(::mkfifo((root_ / "fila.tsv").c_str(), 0600), 0);
  write_file(root_ / "latin1.csv", "nome\nS\xE3o Paulo\n");
  const fs::path outside = work_.path() / "fora.csv";
  write_file(outside, "a\n");

  const test::Answer exact = read(root_ / "exato.csv");
  ASSERT_TRUE(exact.ok) << exact.value.dump().substr(0, 300);
  EXPECT_EQ(exact.value["sheets"][0]["rows"].size(), 1000u);
  // Read through the window, hashed on another thread, the file gives the
  // view of its bytes read whole.
  EXPECT_EQ(exact.value, json::encode(read_spreadsheet("exato.csv", csv_of_size(kLimit))));

  struct Case {
    const char* what;
    fs::path path;
    const char* kind;
    std::string message;
  };
  const Case cases[] = {
      {"25 MiB + 1", root_ / "grande.csv", "file_too_large", "O arquivo tem 25.0 MB e ultrapassa o limite de 25.0 MB para edição."},
      {"a folder", root_ / "dados.xlsx", "validation", "Isso é uma pasta, não um arquivo."},
      {"a FIFO is never waited on", root_ / "fila.xlsx", "validation", "Isso é uma pasta, não um arquivo."},
      {"a folder named as a CSV file", root_ / "pasta.csv", "validation", "Isso é uma pasta, não um arquivo."},
      {"a FIFO named as a TSV file", root_ / "fila.tsv", "validation", "Isso é uma pasta, não um arquivo."},
      {"a CSV file that is not UTF-8", root_ / "latin1.csv", "validation",
       "Não foi possível ler a planilha delimitada: UTF-8 inválido no registro 2 (linha 2), campo 1"},
      {"outside the root", outside, "permission_denied", "Permissão negada ao acessar \"" + outside.string() + "\"."},
      {"unsupported extension", root_ / "notas.txt", "validation",
       "Formato de planilha não suportado. Use XLSX, XLS, XLSB, XLSM, ODS, CSV ou TSV."},
  };
  for (const Case& c : cases) {
    const test::Answer answer = read(c.path);
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.value["kind"], c.kind) << c.what << ": " << answer.value.dump();
    if (std::string(c.kind) != "file_too_large") EXPECT_EQ(answer.value["message"], c.message) << c.what;
  }
  EXPECT_TRUE(call("local_read_spreadsheet", {{"root", root_.string()}}).value.is_string());
}

}  // namespace
}  // namespace qv

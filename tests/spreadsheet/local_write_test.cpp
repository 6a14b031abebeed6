// local_write_spreadsheet through the dispatcher, and the save's last check
// with a change made between the two reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/local/local_commands.h"
#include "commands/spreadsheet/spreadsheet_commands.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "shell_fixture.h"
#include "soffice_convert.h"
#include "spreadsheet/read/read.h"
#include "spreadsheet/write/blank_workbook.h"
#include "spreadsheet_files/file_writes.h"
#include "support/temp_dir.h"
#include "text/digest.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocalConflict =
    "A planilha foi alterada fora do Quorvalent. Reabra o arquivo antes de salvar para não sobrescrever mudanças "
    "recentes.";

void put_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

Json local_cell(int row, int column, Json value, const char* sheet = "Sheet1") {
  return {{"op", "setCell"},
          {"sheetId", "sheet-1"},
          {"sheetName", sheet},
          {"row", row},
          {"column", column},
          {"cell", {{"value", std::move(value)}, {"valueType", "string"}, {"computedValue", nullptr}}}};
}

// The names in `folder` besides `keep`.
std::vector<std::string> others_in(const fs::path& folder, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != keep) out.push_back(entry.path().filename().string());
  }
  return out;
}

class LocalSpreadsheetWrite : public test::ShellFixture {
 protected:
  static CommandTable commands() {
    CommandTable table;
    register_local_commands(table);
    register_spreadsheet_commands(table);
    return table;
  }
  LocalSpreadsheetWrite() : ShellFixture(commands()) {
    setup();
    root_ = fs::canonical(work_.path()) / "raiz";
    fs::create_directory(root_);
    EXPECT_TRUE(call("local_authorize_root", {{"root", root_.string()}}).ok);
  }
  test::Answer write(const fs::path& path, const std::string& hash, Json patches) {
    return call(
        "local_write_spreadsheet",
        {{"root", root_.string()}, {"path", path.string()}, {"expectedHash", hash}, {"patches", std::move(patches)}});
  }
  // Content and modification time, to show a refused save left the file be.
  std::pair<std::string, std::int64_t> state_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return {test::read_file(path), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }

  test::TempDir work_;
  fs::path root_;
};

TEST_F(LocalSpreadsheetWrite, ASaveReplacesTheFileKeepingItsMode) {
  const fs::path path = root_ / "Livro.XLSX";
  const std::string bytes = create_spreadsheet_file();
  put_file(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const test::Answer answer = write(path, text::sha256_hex(bytes), Json::array({local_cell(0, 0, "olá")}));
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const std::string now = test::read_file(path);
  EXPECT_EQ(answer.value["preview"]["contentHash"], text::sha256_hex(now));
  EXPECT_NE(answer.value["preview"]["contentHash"], text::sha256_hex(bytes));
  EXPECT_EQ(answer.value["preview"]["sheets"][0]["rows"][0][0], "olá");
  EXPECT_EQ(answer.value["size"], now.size());
  const std::string modified = answer.value["modifiedAt"];
  EXPECT_EQ(modified.substr(modified.size() - 6), "+00:00");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(others_in(root_, "Livro.XLSX").empty());
  // The next save starts from the preview's hash.
  EXPECT_TRUE(write(path, answer.value["preview"]["contentHash"], Json::array({local_cell(1, 0, 2)})).ok);
}

TEST_F(LocalSpreadsheetWrite, RefusalsLeaveTheFileAsItWas) {
  const std::string csv = "a,b\nc,d\n";
  put_file(root_ / "dados.csv", csv);
  put_file(root_ / "macro.xlsm", csv);
  const std::string hash = text::sha256_hex(csv);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    fs::path path;
    std::string hash;
    Json patches;
    std::string message;  // of the AppError, or of the shell's rejection
  };
  const Case cases[] = {
      {"stale hash", root_ / "dados.csv", text::sha256_hex("antes"), Json::array({local_cell(0, 0, 1, "Planilha")}),
       kLocalConflict},
      {"upper-case hash", root_ / "dados.csv", upper, Json::array({local_cell(0, 0, 1, "Planilha")}), kLocalConflict},
      {"read-only format", root_ / "macro.xlsm", hash, Json::array({local_cell(0, 0, 1, "Planilha")}),
       "Este formato pode ser visualizado, mas não possui gravação segura. Edite em XLSX, XLSM, CSV ou TSV."},
      {"a row past the end", root_ / "dados.csv", hash, Json::array({local_cell(2, 0, 1, "Planilha")}),
       "A linha editada não existe mais na planilha."},
      {"outside the grid", root_ / "dados.csv", hash, Json::array({local_cell(2000, 0, 1, "Planilha")}),
       "Uma das células alteradas está fora dos limites da grade editável."},
      {"undecodable patches", root_ / "dados.csv", hash, Json::array({{{"op", "setCell"}}}),
       "invalid args `patches` for command `local_write_spreadsheet`: missing field `sheetId`"},
  };
  for (const Case& c : cases) {
    const auto before = state_of(c.path);
    const test::Answer answer = write(c.path, c.hash, c.patches);
    EXPECT_FALSE(answer.ok) << c.what;
    const std::string message =
        answer.value.is_string() ? answer.value.get<std::string>() : answer.value.value("message", "");
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(state_of(c.path), before) << c.what;
  }
  EXPECT_EQ(others_in(root_, "dados.csv"), std::vector<std::string>{"macro.xlsm"});
}

TEST_F(LocalSpreadsheetWrite, AChangeBetweenTheReadsIsAConflict) {
  auto roots = std::make_shared<AuthorizedLocalRoots>();
  authorize_local_root(*roots, root_.string());
  KeyedLocks saves;
  const fs::path path = root_ / "dados.csv";
  const std::string csv = "a,b\n";
  put_file(path, csv);
  SpreadsheetPatches patches;
  auto cell = std::make_unique<SpreadsheetCell>();
  cell->value = "z";
  patches.push_back({SpreadsheetPatch::SetCell{"sheet-1", "Planilha", 0, 0, std::move(cell)}});
  try {
    write_local_spreadsheet(*roots, saves, root_.string(), path.string(), text::sha256_hex(csv), patches,
                            [&] { put_file(path, "outra,mudança\n"); });
    ADD_FAILURE() << "saved over a change";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message, kLocalConflict);
  }
  EXPECT_EQ(test::read_file(path), "outra,mudança\n");
  EXPECT_TRUE(others_in(root_, "dados.csv").empty());
  // Without the change the same save goes through.
  const SpreadsheetWriteResult written = write_local_spreadsheet(*roots, saves, root_.string(), path.string(),
                                                                 text::sha256_hex("outra,mudança\n"), patches);
  EXPECT_EQ(test::read_file(path), "z,mudança\n");
  EXPECT_EQ(written.size, 10u + 1u);
}

}  // namespace
}  // namespace qv

#include <algorithm>
#include <optional>
#include <vector>

#include "local/local_entries.h"
#include "local/local_listing.h"
#include "local_fixture.h"
#include "spreadsheet/write/blank_workbook.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;

using Entries = LocalRootTest;

TEST_F(Entries, CreateFilesFoldersAndWorkbooks) {
  EXPECT_EQ(create_local_file(roots_, root(), root(), "notas.txt", blank_workbook_for), at("notas.txt"));
  EXPECT_EQ(fs::file_size(root_ / "notas.txt"), 0u);
  EXPECT_EQ(create_local_file(roots_, root(), root(), ".xlsx", blank_workbook_for), at(".xlsx"));
  EXPECT_EQ(fs::file_size(root_ / ".xlsx"), 0u);
  for (const char* name : {"Plan1.xlsx", "PLAN2.XLSX"}) {
    create_local_file(roots_, root(), root(), name, blank_workbook_for);
    std::vector<std::string> parts;
    for (const ArchiveEntry& entry : list_archive_entries(read_file(root_ / name))) parts.push_back(entry.name);
    EXPECT_NE(std::find(parts.begin(), parts.end(), "xl/workbook.xml"), parts.end()) << name;
    EXPECT_EQ(parts.front(), "[Content_Types].xml");
  }
  EXPECT_EQ(create_local_dir(roots_, root(), root(), "src"), at("src"));
  EXPECT_TRUE(fs::is_directory(root_ / "src"));
  EXPECT_EQ(create_local_dir(roots_, root(), at("src"), "lib"), at("src/lib"));
  for (const char* name : {"src", "notas.txt"}) {
    expect_error(error_of([&] { create_local_dir(roots_, root(), root(), name); }), AppErrorKind::Validation,
                 "\"" + at(name) + "\" já existe.");
    expect_error(error_of([&] { create_local_file(roots_, root(), root(), name, blank_workbook_for); }),
                 AppErrorKind::Validation, "\"" + at(name) + "\" já existe.");
  }
  // A dangling link holds the name: creation fails and the link's target is not made.
  fs::create_symlink(outside("made-outside"), root_ / "dangling");
  EXPECT_EQ(error_of([&] { create_local_file(roots_, root(), root(), "dangling", blank_workbook_for); }).kind,
            AppErrorKind::Internal);
  EXPECT_FALSE(fs::exists(outside("made-outside")));
}

TEST_F(Entries, FolderCreationTakesOneNameAndAnswersTheCanonicalPath) {
  fs::create_directories(root_ / "sub");
  fs::create_directory_symlink(root_ / "sub", root_ / "via-link");
  struct Case {
    std::string parent;
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases{
      {root(), "COM0", at("COM0")},           {root(), "COM10", at("COM10")},
      {root(), "LPT", at("LPT")},             {root(), " inicio", at(" inicio")},
      {root(), ".oculta", at(".oculta")},     {root(), "ação", at("ação")},
      {at("sub/../sub"), "a", at("sub/a")},   {at("via-link"), "b", at("sub/b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent + " + " + c.name);
    EXPECT_EQ(create_local_dir(roots_, root(), c.parent, c.name), c.shown);
    EXPECT_TRUE(fs::is_directory(c.shown));
  }
}

TEST_F(Entries, FolderCreationRefusalsChangeNothing) {
  put("arquivo.txt", "a");
  fs::create_directories(root_ / "pasta");
  fs::create_directories(outside("fora"));
  write_file(outside("raiz-arquivo"), "r");
  constexpr std::string_view kNotOne = "Use apenas um nome, sem barras ou segmentos de caminho.";
  constexpr std::string_view kReserved = "O nome contém caracteres inválidos ou é reservado pelo Windows.";
  struct Case {
    std::string root;
    std::string parent;
    std::string name;
    AppErrorKind kind;
    std::string message;
    std::optional<std::string_view> suggestion;
  };
  const std::string fora = outside("fora").string();
  const std::vector<Case> cases{
      {root(), root(), "", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), root(), "   ", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), root(), ".", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), root(), "..", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), root(), "a/b", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), root(), "a\\b", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), root(), "a\x01", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), root(), "C:pasta", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), root(), "con", AppErrorKind::Validation, std::string(kReserved), std::nullopt},
      {root(), root(), "nul.txt", AppErrorKind::Validation, std::string(kReserved), std::nullopt},
      {root(), root(), "Com1", AppErrorKind::Validation, std::string(kReserved), std::nullopt},
      {root(), root(), "lpt9.log", AppErrorKind::Validation, std::string(kReserved), std::nullopt},
      {root(), root(), "...", AppErrorKind::Validation, std::string(kReserved), std::nullopt},
      {root(), root(), "fim.", AppErrorKind::Validation, std::string(kReserved), std::nullopt},
      {root(), root(), "fim ", AppErrorKind::Validation, std::string(kReserved), std::nullopt},
      {root(), root(), "a:b", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), root(), "ab:c", AppErrorKind::Validation, std::string(kReserved), std::nullopt},
      {root(), root(), "a|b", AppErrorKind::Validation, std::string(kReserved), std::nullopt},
      // The name is judged before the parent is looked at.
      {root(), at("nenhuma"), "a/b", AppErrorKind::Validation, std::string(kNotOne), std::nullopt},
      {root(), at("nenhuma"), "nova", AppErrorKind::NotFound, missing(at("nenhuma")), std::nullopt},
      {root(), at("arquivo.txt"), "nova", AppErrorKind::Validation, "A pasta de destino não é um diretório.",
       std::nullopt},
      {root(), fora, "nova", AppErrorKind::PermissionDenied, denied(fora), kOutsideRoot},
      {fora, fora, "nova", AppErrorKind::PermissionDenied, denied(fora), kReopenRoot},
      {outside("sem-raiz").string(), root(), "nova", AppErrorKind::NotFound, missing(outside("sem-raiz").string()),
       std::nullopt},
      {outside("raiz-arquivo").string(), root(), "nova", AppErrorKind::Validation,
       "A pasta Local selecionada não é um diretório.", std::nullopt},
      {root(), root(), "pasta", AppErrorKind::Validation, "\"" + at("pasta") + "\" já existe.", std::nullopt},
      {root(), root(), "arquivo.txt", AppErrorKind::Validation, "\"" + at("arquivo.txt") + "\" já existe.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " | " + c.parent + " | " + c.name);
    expect_error(error_of([&] { create_local_dir(roots_, c.root, c.parent, c.name); }), c.kind, c.message,
                 c.suggestion);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"arquivo.txt", "pasta"}));
  EXPECT_TRUE(fs::is_empty(outside("fora")));
}

TEST_F(Entries, RenameKeepsTheFolderAndNeverReplaces) {
  put("a.txt", "a");
  put("b.txt", "b");
  write_file(outside("target.txt"), "t");
  fs::create_symlink(outside("target.txt"), root_ / "link");
  EXPECT_EQ(rename_local_path(roots_, root(), at("a.txt"), "c.txt"), at("c.txt"));
  EXPECT_EQ(read_file(root_ / "c.txt"), "a");
  expect_error(error_of([&] { rename_local_path(roots_, root(), at("c.txt"), "b.txt"); }), AppErrorKind::Validation,
               "\"" + at("b.txt") + "\" já existe.");
  expect_error(error_of([&] { rename_local_path(roots_, root(), at("c.txt"), "c.txt"); }), AppErrorKind::Validation,
               "\"" + at("c.txt") + "\" já existe.");
  // Letter case makes a different name here.
  EXPECT_EQ(rename_local_path(roots_, root(), at("c.txt"), "C.txt"), at("C.txt"));
  EXPECT_EQ(rename_local_path(roots_, root(), at("link"), "link2"), at("link2"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link2"));
  EXPECT_EQ(read_file(outside("target.txt")), "t");
  // The name is checked before the path is even looked at.
  for (const char* bad : {"x/y", "..", "a\\b"}) {
    expect_error(error_of([&] { rename_local_path(roots_, root(), at("missing"), bad); }), AppErrorKind::Validation,
                 "Use apenas um nome, sem barras ou segmentos de caminho.");
  }
  expect_error(error_of([&] { rename_local_path(roots_, root(), root(), "x"); }), AppErrorKind::PermissionDenied,
               denied(root()), kOutsideRootChange);
}

TEST_F(Entries, DeleteRemovesTreesAndLinksButNothingTheyPointTo) {
  put("tree/a/b/c.txt", "c");
  put("tree/d.txt", "d");
  fs::create_directories(outside("kept"));
  write_file(outside("kept/file"), "k");
  fs::create_directory_symlink(outside("kept"), root_ / "tree/a/into-outside");
  fs::create_directory_symlink(outside("kept"), root_ / "dirlink");
  delete_local_path(roots_, root(), at("dirlink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dirlink")));
  delete_local_path(roots_, root(), at("tree"));
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_EQ(read_file(outside("kept/file")), "k");

  expect_error(error_of([&] { delete_local_path(roots_, root(), at("tree")); }), AppErrorKind::NotFound,
               missing(at("tree")));
  expect_error(error_of([&] { delete_local_path(roots_, root(), root()); }), AppErrorKind::PermissionDenied,
               denied(root()), kOutsideRootChange);
  expect_error(error_of([&] { delete_local_path(roots_, root(), outside("kept/file").string()); }),
               AppErrorKind::PermissionDenied, denied(outside("kept/file").string()), kOutsideRootChange);
  EXPECT_TRUE(fs::exists(outside("kept/file")));
}

TEST_F(Entries, DeleteHandlesTreesDeeperThanAnyStack) {
  fs::path deep = root_ / "deep";
  fs::create_directory(deep);
  std::string relative = "deep";
  for (int i = 0; i < 300; ++i) relative += "/d";
  fs::create_directories(root_ / relative);
  write_file(root_ / relative / "leaf", "x");
  delete_local_path(roots_, root(), at("deep"));
  EXPECT_FALSE(fs::exists(deep));
}

}  // namespace
}  // namespace qv::test

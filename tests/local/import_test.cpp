#include "local/local_import.h"
#include "local_fixture.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;

class Import : public LocalRootTest {
 protected:
  Import() {
    fs::create_directories(outside("fotos/sub"));
    write_file(outside("fotos/a.jpg"), "aaa");
    write_file(outside("fotos/sub/b.jpg"), "bb");
    fs::permissions(outside("fotos/a.jpg"), fs::perms(0640));
    fs::create_symlink(outside("fotos/a.jpg"), outside("fotos/link"));
  }
  std::string import(std::string_view source, std::optional<std::string> name = std::nullopt, bool replace = false,
                     std::string_view destination = "") {
    return import_external_path(roots_, root(), source, destination.empty() ? root() : destination, name, replace);
  }
  std::vector<std::string> hidden_leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) {
      if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(Import, CopiesFoldersWithoutTheirLinksAndFilesUnderANewName) {
  EXPECT_EQ(import(outside("fotos").string()), at("fotos"));
  EXPECT_EQ(read_file(root_ / "fotos/sub/b.jpg"), "bb");
  EXPECT_EQ(fs::status(root_ / "fotos/a.jpg").permissions(), fs::perms(0640));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "fotos/link")));
  EXPECT_EQ(import(outside("fotos/a.jpg").string(), "capa.png"), at("capa.png"));
  EXPECT_EQ(read_file(root_ / "capa.png"), "aaa");
  EXPECT_TRUE(hidden_leftovers().empty());
}

TEST_F(Import, RefusesLinksBadNamesAndCopiesIntoItself) {
  expect_error(error_of([&] { import(outside("fotos/link").string()); }), AppErrorKind::Validation,
               "Links simbólicos externos não podem ser importados.");
  expect_error(error_of([&] { import("/"); }), AppErrorKind::Validation, "O caminho externo não possui um nome válido.");
  for (const char* name : {"a/b", "", "con"}) {
    EXPECT_EQ(error_of([&] { import(outside("fotos/a.jpg").string(), name); }).kind, AppErrorKind::Validation) << name;
  }
  put("a/sub/x", "x");
  expect_error(error_of([&] { import(at("a"), std::nullopt, false, at("a/sub")); }), AppErrorKind::Validation,
               "Não é possível copiar uma pasta para dentro dela mesma.");
  expect_error(error_of([&] { import(at("a"), std::nullopt, true); }), AppErrorKind::Validation,
               "Não é possível copiar uma pasta para dentro dela mesma.");
  // Letter case makes a different folder on this file system.
  EXPECT_EQ(import(at("a"), "A"), at("A"));
  expect_error(error_of([&] { import(outside("fotos").string(), std::nullopt, false, outside("").string()); }),
               AppErrorKind::PermissionDenied, denied(outside("").string()), kOutsideRoot);
  put("file", "f");
  expect_error(error_of([&] { import(outside("fotos").string(), std::nullopt, false, at("file")); }),
               AppErrorKind::Validation, "A pasta de destino não é um diretório.");
  ASSERT_EQ(::mkfifo(outside("pipe").c_str(), 0600), 0);
  expect_error(error_of([&] { import(outside("pipe").string()); }), AppErrorKind::Validation,
               "A origem externa precisa ser um arquivo ou pasta real.");
  EXPECT_FALSE(fs::exists(root_ / "pipe"));
}

TEST_F(Import, ReplacesAnExistingEntryOnlyWhenAskedAndOnlyAfterTheCopy) {
  put("fotos/old.jpg", "old");
  expect_error(error_of([&] { import(outside("fotos").string()); }), AppErrorKind::Validation,
               "\"" + at("fotos") + "\" já existe.");
  EXPECT_EQ(read_file(root_ / "fotos/old.jpg"), "old");
  EXPECT_EQ(import(outside("fotos").string(), std::nullopt, true), at("fotos"));
  EXPECT_FALSE(fs::exists(root_ / "fotos/old.jpg"));
  EXPECT_EQ(read_file(root_ / "fotos/a.jpg"), "aaa");
  EXPECT_TRUE(hidden_leftovers().empty());
}

}  // namespace
}  // namespace qv::test

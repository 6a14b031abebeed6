#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "local_fixture.h"
#include "logging/log.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;

using Roots = LocalRootTest;

TEST_F(Roots, AuthorisingStoresTheCanonicalFolderAndChecksItAnyWayItIsSpelled) {
  fs::create_directory_symlink(root_, outside("alias"));
  AuthorizedLocalRoots fresh;
  EXPECT_EQ(authorize_local_root(fresh, outside("alias").string()), root());
  EXPECT_EQ(authorize_local_root(fresh, root() + "/./"), root());
  EXPECT_EQ(list_authorized_local_roots(fresh), std::vector<std::string>{root()});
  // The stored form and a spelling of it come back as given; a link is
  // checked through its canonical form.
  const std::string spelled = outside("").string() + "/./work//";
  EXPECT_EQ(require_authorized_local_root(fresh, root()), root_);
  EXPECT_EQ(require_authorized_local_root(fresh, spelled), fs::path(spelled));
  EXPECT_EQ(require_authorized_local_root(fresh, outside("alias").string()), root_);
}

TEST_F(Roots, RefusesRootsThatAreMissingNotFoldersOrNeverChosen) {
  put("file.txt", "x");
  expect_error(error_of([&] { authorize_local_root(roots_, at("file.txt")); }), AppErrorKind::Validation,
               "A pasta Local selecionada não é um diretório.");
  expect_error(error_of([&] { authorize_local_root(roots_, at("nope")); }), AppErrorKind::NotFound, missing(at("nope")));
  fs::create_directory(outside("other"));
  expect_error(error_of([&] { require_authorized_local_root(roots_, outside("other").string()); }),
               AppErrorKind::PermissionDenied, denied(outside("other").string()), kReopenRoot);
  // /work2 is not /work, and a folder below a root is not a root.
  fs::create_directory(outside("work2"));
  EXPECT_EQ(error_of([&] { require_authorized_local_root(roots_, outside("work2").string()); }).kind,
            AppErrorKind::PermissionDenied);
  fs::create_directory(root_ / "sub");
  EXPECT_EQ(error_of([&] { require_authorized_local_root(roots_, at("sub")); }).kind, AppErrorKind::PermissionDenied);
}

TEST_F(Roots, ListsDisplayTextsByLowerCaseThenInsertionOrder) {
  AuthorizedLocalRoots fresh;
  for (std::string_view name : {"b", "C", "a", "B"}) {
    fs::create_directory(outside(name));
    authorize_local_root(fresh, outside(name).string());
  }
  const std::string base = outside("").string();
  EXPECT_EQ(list_authorized_local_roots(fresh),
            (std::vector<std::string>{base + "a", base + "b", base + "B", base + "C"}));
}

TEST_F(Roots, APoisonedRegistryGivesTheInternalError) {
  try {
    auto held = roots_.roots.lock();
    throw std::runtime_error("falha com o lock");
  } catch (const std::runtime_error&) {
  }
  log::Capture capture;
  expect_error(error_of([&] { resolve_authorized_local_path(roots_, root(), root()); }), AppErrorKind::Internal,
               "Ocorreu um erro inesperado.", "Tente novamente. Se o problema persistir, consulte o log local.");
  ASSERT_EQ(capture.with_message("erro interno").size(), 1u);
  EXPECT_EQ(*capture.with_message("erro interno")[0].field("detail"), "lock de workspaces locais envenenado");
}

using Resolve = LocalRootTest;

TEST_F(Resolve, AcceptsOnlyPathsWhoseCanonicalFormIsInsideTheRoot) {
  put("a.txt", "a");
  fs::create_directories(outside("work2"));
  write_file(outside("work2/a.txt"), "x");
  write_file(outside("secret.txt"), "s");
  fs::create_symlink(outside("secret.txt"), root_ / "out-link");
  fs::create_directory_symlink(outside("work2"), root_ / "out-dir");
  fs::create_symlink(root_ / "a.txt", outside("in-link"));

  struct Case {
    std::string path;
    std::optional<fs::path> resolved;  // nullopt: refused as outside the root
  };
  const Case cases[] = {
      {at("a.txt"), root_ / "a.txt"},
      {root(), root_},
      {root() + "/../work/a.txt", root_ / "a.txt"},
      {root() + "//./a.txt", root_ / "a.txt"},
      {outside("in-link").string(), root_ / "a.txt"},
      {outside("work2/a.txt").string(), std::nullopt},
      {at("out-link"), std::nullopt},
      {at("out-dir/a.txt"), std::nullopt},
      {root() + "/../secret.txt", std::nullopt},
      {"a.txt", std::nullopt},  // relative: resolved against the working folder
  };
  for (const Case& c : cases) {
    if (c.resolved) {
      EXPECT_EQ(resolve_authorized_local_path(roots_, root(), c.path), *c.resolved) << c.path;
    } else {
      const AppError error = error_of([&] { resolve_authorized_local_path(roots_, root(), c.path); });
      if (c.path == "a.txt" && error.kind == AppErrorKind::NotFound) continue;  // nothing of that name here
      expect_error(error, AppErrorKind::PermissionDenied, denied(c.path), kOutsideRoot);
    }
  }
}

TEST_F(Resolve, ReportsMissingPathsAndRefusesNulInsteadOfCuttingThePath) {
  expect_error(error_of([&] { resolve_authorized_local_path(roots_, root(), at("nope/x")); }), AppErrorKind::NotFound,
               missing(at("nope/x")));
  put("a.txt", "a");
  const std::string with_nul = at("a.txt") + std::string("\0/../../etc", 11);
  EXPECT_EQ(error_of([&] { resolve_authorized_local_path(roots_, root(), with_nul); }).kind, AppErrorKind::Internal);
}

TEST_F(Resolve, MutationPathsAddressTheEntryItselfAndNeverTheRoot) {
  write_file(outside("secret.txt"), "s");
  fs::create_symlink(outside("secret.txt"), root_ / "out-link");
  EXPECT_EQ(resolve_authorized_local_mutation_path(roots_, root(), at("out-link")), root_ / "out-link");

  expect_error(error_of([&] { resolve_authorized_local_mutation_path(roots_, root(), root()); }),
               AppErrorKind::PermissionDenied, denied(root()), kOutsideRootChange);
  expect_error(error_of([&] { resolve_authorized_local_mutation_path(roots_, root(), "/"); }), AppErrorKind::Validation,
               "Caminho local inválido.");
  fs::create_directory(root_ / "sub");
  expect_error(error_of([&] { resolve_authorized_local_mutation_path(roots_, root(), at("sub/..")); }),
               AppErrorKind::Validation, "Caminho local inválido.");
  expect_error(error_of([&] { resolve_authorized_local_mutation_path(roots_, root(), at("gone")); }),
               AppErrorKind::NotFound, missing(at("gone")));
}

TEST_F(Resolve, NewEntriesNeedAFolderAndAFreeName) {
  put("a.txt", "a");
  EXPECT_EQ(resolve_new_local_entry_path(roots_, root(), root(), "b.txt"), root_ / "b.txt");
  expect_error(error_of([&] { resolve_new_local_entry_path(roots_, root(), root(), "a.txt"); }),
               AppErrorKind::Validation, "\"" + at("a.txt") + "\" já existe.");
  expect_error(error_of([&] { resolve_new_local_entry_path(roots_, root(), at("a.txt"), "b"); }),
               AppErrorKind::Validation, "A pasta de destino não é um diretório.");
  // The name is checked before the folder is looked at.
  expect_error(error_of([&] { resolve_new_local_entry_path(roots_, root(), at("missing"), "a/b"); }),
               AppErrorKind::Validation, "Use apenas um nome, sem barras ou segmentos de caminho.");
}

TEST(LocalFileName, FollowsTheSingleNameAndReservedNameRules) {
  constexpr std::string_view kNotOne = "Use apenas um nome, sem barras ou segmentos de caminho.";
  constexpr std::string_view kReserved = "O nome contém caracteres inválidos ou é reservado pelo Windows.";
  const std::pair<std::string, std::string_view> cases[] = {
      {"", kNotOne},          {"   ", kNotOne},        {".", kNotOne},         {"..", kNotOne},
      {"a/b", kNotOne},       {"a\\b", kNotOne},       {"a\tb", kNotOne},      {"a\x7f", kNotOne},
      {"a\u0085b", kNotOne},  {"C:", kNotOne},         {"C:notas", kNotOne},   {"aux", kReserved},
      {"LPT3.log", kReserved}, {"Nul.tar.gz", kReserved}, {"Com1", kReserved}, {"nome.", kReserved},
      {"nome ", kReserved},   {"ab:c", kReserved},     {"a?b", kReserved},     {"...", kReserved},
      {"com0", ""},           {"LPT10", ""},           {"console", ""},        {"Con .txt", ""},
      {".gitignore", ""},     {"a b.txt", ""},         {" lead", ""},          {"ção.txt", ""},
  };
  for (const auto& [name, message] : cases) {
    if (message.empty()) {
      EXPECT_NO_THROW(validate_local_file_name(name)) << name;
    } else {
      expect_error(error_of([&] { validate_local_file_name(name); }), AppErrorKind::Validation, message);
    }
  }
}

TEST(LocalDisplay, StripsOnlyTheExtendedLengthPrefixesAndReplacesInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x"},
      {"\\\\?\\C:\\a", "C:\\a"},
      {"C:\\a", "C:\\a"},
      {"\\\\?\\unc\\srv\\x", "unc\\srv\\x"},
      {"/home/a/b", "/home/a/b"},
      {"/home/\xff.txt", "/home/\xef\xbf\xbd.txt"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(display_local_path(fs::path(raw)), shown) << raw;
}

using Limited = LocalRootTest;

TEST_F(Limited, ReadsUpToTheLimitAndRefusesWhatIsNotARegularFile) {
  put("exact", std::string(100, 'x'));
  put("over", std::string(101, 'x'));
  EXPECT_EQ(read_local_file_limited(root_ / "exact", "exact", 100).bytes.size(), 100u);
  expect_error(error_of([&] { read_local_file_limited(root_ / "over", "over", 100); }), AppErrorKind::FileTooLarge,
               "O arquivo tem 101 B e ultrapassa o limite de 100 B para edição.",
               "Abra este arquivo por outra ferramenta ou edite-o diretamente pelo terminal.");

  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(root_ / "dir");
  fs::create_symlink(root_ / "exact", root_ / "link");
  for (const char* name : {"fifo", "dir", "link", "/dev/null"}) {
    const fs::path path = name[0] == '/' ? fs::path(name) : root_ / name;
    expect_error(error_of([&] { read_local_file_limited(path, name, 100); }), AppErrorKind::Validation,
                 "Isso é uma pasta, não um arquivo.");
  }
}

TEST_F(Limited, RefusesAFileWhosePathWasRedirectedAfterItWasResolved) {
  put("docs/a.txt", "inside");
  fs::create_directory(outside("elsewhere"));
  write_file(outside("elsewhere/a.txt"), "outside");
  const fs::path resolved = resolve_authorized_local_path(roots_, root(), at("docs/a.txt"));
  fs::rename(root_ / "docs", root_ / "docs-old");
  fs::create_directory_symlink(outside("elsewhere"), root_ / "docs");
  expect_error(error_of([&] { read_local_file_limited(resolved, "docs/a.txt", 100); }), AppErrorKind::PermissionDenied,
               denied("docs/a.txt"), kOutsideRoot);
}

TEST(LocalPathArg, ValidatesWindowPaths) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const LocalPathArg arg = validate_local_path_arg(base.string());
  EXPECT_EQ(arg.path, base.string());
  EXPECT_TRUE(arg.is_directory);
  expect_error(error_of([&] { validate_local_path_arg((base / "missing").string()); }), AppErrorKind::NotFound,
               missing("arquivo local"));
  expect_error(error_of([&] { validate_local_path_arg(std::string("a\0b", 3)); }), AppErrorKind::Validation,
               "O caminho local informado é inválido.");
  expect_error(error_of([&] { validate_local_path_arg(std::string(32768, 'a')); }), AppErrorKind::Validation,
               "O caminho local informado é inválido.");
  EXPECT_NE(error_of([&] { validate_local_path_arg(std::string(32767, 'a')); }).message,
            "O caminho local informado é inválido.");
}

}  // namespace
}  // namespace qv::test

// Every route that writes a file on the user's disk, seen by another local
// user: its working file is never open to them, and the file it leaves has
// the mode it should (the replaced file's, or a new file's under the umask).
// The other user's watcher runs through runuser, so the suite runs as root.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/documents/document_export.h"
#include "local/local_files.h"
#include "local/local_paths.h"
#include "local/local_registry.h"
#include "place/files_impl.h"
#include "runtime/keyed_locks.h"
#include "spreadsheet_files/file_writes.h"
#include "storage/file_replace.h"
#include "storage/json_store.h"
#include "support/file_modes.h"
#include "support/open_watcher.h"
#include "support/python_fixture.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"
#include "text/base64.h"
#include "text/digest.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr int kSaves = 500;

constexpr const char* kMakeDocument = R"PY(
import sys, docx
d = docx.Document(); d.add_paragraph("texto")
d.save(sys.argv[1])
)PY";

using test::mode_of;
using test::ScopedUmask;

// One route: saves the `n`th content over (or as) `target`, a file in the
// authorised folder. How its new files come out: with the umask, or always
// private (the stores), or it makes none (the saves of an open file).
struct Route {
  enum class NewFile { UnderUmask, Private, None };
  std::string name;
  std::string file_name;
  NewFile new_file;
  std::function<void(const fs::path& target, int n)> save;
};

class PrivateWorkingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_WATCHING_USER();
    folder_ = fs::canonical(dir_.path()) / "work";
    scratch_ = fs::canonical(dir_.path()) / "scratch";
    fs::create_directories(folder_);
    fs::create_directories(scratch_);
    // The folder is open to the other user, so that only the files' own
    // modes keep them out.
    test::open_for_watching(folder_);
    authorize_local_root(roots_, folder_.string());
    place_ = local_place_files(folder_.string());
  }

  std::string csv(int n) const { return "valor," + std::to_string(n) + "\n"; }

  std::vector<Route> routes() {
    const auto current_hash = [](const fs::path& target) { return text::sha256_hex(test::read_file(target)); };
    std::vector<Route> out;
    out.push_back({"local save (editor, find and replace, agent)", "notas.txt", Route::NewFile::None,
                   [this, current_hash](const fs::path& target, int n) {
                     (void)save_local_file_checked(roots_, saves_, folder_.string(), target.string(),
                                                   "conteúdo " + std::to_string(n), true, current_hash(target));
                   }});
    out.push_back({"local transaction", "lote.txt", Route::NewFile::None,
                   [this, current_hash](const fs::path& target, int n) {
                     (void)write_local_files_transaction(
                         roots_, saves_, folder_.string(),
                         {FileTransactionWrite{target.string(), "lote " + std::to_string(n), current_hash(target), true}});
                   }});
    out.push_back({"place file (agent's local tools)", "agente.txt", Route::NewFile::UnderUmask,
                   [this](const fs::path& target, int n) {
                     place_->write_atomic(target.filename().string(), "agente " + std::to_string(n));
                   }});
    out.push_back({"store", "store.json", Route::NewFile::Private, [](const fs::path& target, int n) {
                     write_file_atomically(target, "{\"n\": " + std::to_string(n) + "}", true);
                   }});
    out.push_back({"export file", "export.json", Route::NewFile::UnderUmask, [](const fs::path& target, int n) {
                     replace_file_contents(target, "[" + std::to_string(n) + "]", [](const fs::path&) {
                       return AppError(AppErrorKind::Validation, "not a file");
                     });
                   }});
    out.push_back({"store by rename", "conflicts.json", Route::NewFile::Private, [](const fs::path& target, int n) {
                     replace_file_by_rename(target, path_with_suffix(target, ".tmp"), std::to_string(n));
                   }});
    if (!docx_.empty()) {
      out.push_back({"document export", "relatorio.docx", Route::NewFile::UnderUmask,
                     [this](const fs::path& target, int) { (void)documents::export_docx_local(target.string(), docx_, std::nullopt); }});
    }
    out.push_back({"spreadsheet write", "dados.csv", Route::NewFile::None, [this, current_hash](const fs::path& target, int n) {
                     SpreadsheetPatches patches;
                     auto cell = std::make_unique<SpreadsheetCell>();
                     cell->value = std::to_string(n);
                     patches.push_back({SpreadsheetPatch::SetCell{"sheet-1", "Planilha", 0, 1, std::move(cell)}});
                     (void)write_local_spreadsheet(roots_, saves_, folder_.string(), target.string(), current_hash(target),
                                                   patches);
                   }});
    return out;
  }

  // An existing file for the route, with `mode`.
  fs::path existing(const Route& route, mode_t mode) {
    const fs::path target = folder_ / route.file_name;
    std::error_code ec;
    fs::remove(target, ec);
    test::write_file(target, route.file_name == "dados.csv" ? csv(0)
                             : route.file_name == "relatorio.docx" ? docx_bytes_
                                                                   : std::string("inicial"));
    ::chmod(target.c_str(), mode);
    return target;
  }

  void make_document() {
    if (!test::python_has_modules({"docx"})) {
      if (test::running_in_ci()) ADD_FAILURE() << "python3-docx is missing";
      return;
    }
    test::run_python(kMakeDocument, {(scratch_ / "source.docx").string()});
    docx_bytes_ = test::read_file(scratch_ / "source.docx");
    docx_ = text::base64_encode(docx_bytes_);
  }

  test::TempDir dir_;
  fs::path folder_;
  fs::path scratch_;
  AuthorizedLocalRoots roots_;
  KeyedLocks saves_;
  std::unique_ptr<PlaceFiles> place_;
  std::string docx_;
  std::string docx_bytes_;
};

TEST_F(PrivateWorkingFiles, AnotherUserOpensNoWorkingFileOfAnyRoute) {
  make_document();
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    // A private file, which every route keeps private: any working file the
    // other user opens shows them content they may not read. The usual
    // umask, under which a new file is open to all.
    const ScopedUmask umask(022);
    const fs::path target = existing(route, 0600);
    // It sees the working files (inotify merges the creations of one name it
    // has not read yet into one event, so a route with a fixed working name
    // may show fewer), and may open none of them.
    test::expect_watcher_opens_nothing(folder_, scratch_, kSaves, kSaves / 2,
                                       [&](int n) { route.save(target, n + 1); });
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

TEST_F(PrivateWorkingFiles, EachRouteLeavesTheModeItShould) {
  make_document();
  const auto user = test::unprivileged_user();
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}, mode_t{0755}}) {
      SCOPED_TRACE(mode);
      const ScopedUmask umask(077);  // what a replaced file keeps is its own, whatever the umask
      const fs::path target = existing(route, mode);
      route.save(target, 1);
      EXPECT_EQ(mode_of(target), mode);
    }
    if (route.new_file == Route::NewFile::None) continue;
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
      SCOPED_TRACE(mask);
      const fs::path target = folder_ / route.file_name;
      std::error_code ec;
      fs::remove(target, ec);
      const ScopedUmask umask(mask);
      route.save(target, 2);
      EXPECT_EQ(mode_of(target), route.new_file == Route::NewFile::Private ? 0600u : (0666u & ~mask));
    }
  }
  // A replaced export keeps its owner and group too, as root may give them.
  const fs::path target = folder_ / "owned.json";
  test::write_file(target, "x");
  ASSERT_EQ(::chown(target.c_str(), user->first, user->second), 0);
  ::chmod(target.c_str(), 0640);
  replace_file_contents(target, "y", [](const fs::path&) { return AppError(AppErrorKind::Validation, "x"); });
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user->first);
  EXPECT_EQ(info.st_gid, user->second);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace qv

// Replace-all on the real sshd: a workspace folder "ws" in the test user's
// home with a sibling "outside" that no replace may reach. The server runs on
// this machine, so the tests change files behind the client's back through
// the local file system, as another program on the server would.
#include "remote_replace/remote_replace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "../sftp/session_app.h"
#include "../sftp/sftp_fixture.h"
#include "app/application.h"
#include "json/decode.h"
#include "json/json.h"
#include "logging/log.h"
#include "platform/fake_host.h"
#include "remote_files/remote_index.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "shell/dispatcher.h"
#include "shell/startup.h"
#include "ssh/session_registry.h"
#include "state/app_state.h"
#include "text/digest.h"
#include "text_encoding/text_encoding.h"

namespace qv {
namespace {

using test::error_of;
using test::write_file;

constexpr std::string_view kChangedResult =
    "\"resultado da pesquisa\" foi alterado fora do Quorvalent desde que você o abriu.";
constexpr std::string_view kBadRoot = "A raiz remota precisa ser um caminho absoluto valido.";
constexpr std::string_view kOutside = "Resultado fora da raiz remota autorizada.";

std::string changed_message(const std::string& name) {
  return "\"" + name + "\" foi alterado fora do Quorvalent desde que você o abriu.";
}

SearchMatchRange byte_range(std::uint64_t start, std::uint64_t end) {
  SearchMatchRange range;
  range.start_byte = start;
  range.end_byte = end;
  return range;
}

// What a search hands back for a file: every occurrence of `needle` in its
// decoded text, with the hash of the bytes stored.
WorkspaceReplaceFile search_hit(const std::string& path, std::string_view bytes, std::string_view needle) {
  WorkspaceReplaceFile file;
  file.path = path;
  file.snapshot_hash = text::sha256_hex(bytes);
  const std::string text = decode_text_bytes(bytes).text;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    file.ranges.push_back(byte_range(at, at + needle.size()));
    file.expected_texts.emplace_back(needle);
  }
  return file;
}

TEST(RemoteExpectedTexts, EachRangeMustHoldItsTextOnCharacterBoundaries) {
  const std::string text = "é foo bar";  // "é" takes bytes 0 and 1
  struct Case {
    const char* name;
    std::vector<SearchMatchRange> ranges;
    std::vector<std::string> expected;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"all match, in any order", {byte_range(7, 10), byte_range(3, 6)}, {"bar", "foo"}, true},
      {"an empty range holds the empty text", {byte_range(10, 10)}, {""}, true},
      {"overlaps are left to the planning", {byte_range(3, 6), byte_range(4, 7)}, {"foo", "oo "}, true},
      {"no ranges, no texts", {}, {}, true},
      {"fewer texts than ranges", {byte_range(3, 6), byte_range(7, 10)}, {"foo"}, false},
      {"more texts than ranges", {byte_range(3, 6)}, {"foo", "bar"}, false},
      {"different bytes", {byte_range(3, 6)}, {"Foo"}, false},
      {"end before start", {byte_range(6, 3)}, {""}, false},
      {"one byte past the end", {byte_range(8, 11)}, {"ar"}, false},
      {"start inside a character", {byte_range(1, 3)}, {"\xA9 "}, false},
      {"end inside a character", {byte_range(0, 1)}, {"\xC3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.passes) {
      EXPECT_NO_THROW(check_expected_texts(text, c.ranges, c.expected));
    } else {
      const AppError error = error_of([&] { check_expected_texts(text, c.ranges, c.expected); });
      EXPECT_EQ(error.kind, AppErrorKind::FileChanged);
      EXPECT_EQ(error.message, kChangedResult);
    }
  }
}

class RemoteReplace : public test::SftpFolder {
 protected:
  void SetUp() override {
    test::SftpFolder::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    folder("ws");
    folder("outside");
    root_ = std::filesystem::canonical(path("ws")).string();
  }

  // Writes the file over SFTP (owned by the test user) and returns what a
  // search over its text would hand back.
  WorkspaceReplaceFile seeded(const std::string& name, std::string_view bytes, std::string_view needle) {
    put(name, bytes);
    return search_hit(path(name), bytes, needle);
  }

  // A file that no search could have read as text, with a hit on its
  // first three bytes.
  WorkspaceReplaceFile undecodable(const std::string& name, std::string_view bytes) {
    put(name, bytes);
    WorkspaceReplaceFile file;
    file.path = path(name);
    file.snapshot_hash = text::sha256_hex(bytes);
    file.ranges = {byte_range(0, 3)};
    return file;
  }

  std::vector<PlannedRemoteFile> plan(const std::vector<WorkspaceReplaceFile>& files, std::string_view with) {
    return plan_remote_replace(*sftp_, root_, files, with);
  }

  std::string root_;
};

TEST_F(RemoteReplace, ReplacesAcrossFilesInTheirOwnEncodings) {
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("f\0o\0o\0\r\0\n\0", 10);
  folder("ws/sub");
  std::vector<WorkspaceReplaceFile> files = {
      seeded("ws/a.txt", "foo bar foo\r\nfoo\n", "foo"),
      seeded("ws/sub/b.txt", "é foo", "foo"),
      seeded("ws/c.txt", utf16, "foo"),
      seeded("ws/d.txt", "\xEF\xBB\xBFxfoo", "foo"),
      seeded("ws/keep.txt", "nothing here", "foo"),
  };
  ASSERT_TRUE(files.back().ranges.empty());
  // The root and the files are named through a link to the workspace.
  sftp_->symlink(path("ws"), path("alias"));
  for (auto& file : files) file.path.replace(0, path("ws").size(), path("alias"));

  const WorkspaceReplaceResult result = replace_remote_files(
      *sftp_, saves_, canonicalize_remote_path(*sftp_, path("alias")), files, "$1");

  EXPECT_EQ(result, (WorkspaceReplaceResult{5, 6}));
  EXPECT_EQ(local("ws/a.txt"), "$1 bar $1\r\n$1\n") << "literal replacement, line endings kept";
  EXPECT_EQ(local("ws/sub/b.txt"), "é $1");
  EXPECT_EQ(local("ws/c.txt"), std::string("\xFF\xFE", 2) + std::string("$\0" "1\0\r\0\n\0", 8));
  EXPECT_EQ(local("ws/d.txt"), "\xEF\xBB\xBFx$1") << "offsets count the decoded text, the mark stays";
  EXPECT_EQ(local("ws/keep.txt"), "nothing here");
  EXPECT_TRUE(std::filesystem::is_symlink(path("alias")));
}

TEST_F(RemoteReplace, ABackslashIsPartOfAName) {
  // "back\\slash.txt" is a file of its own, not "slash.txt" in the folder
  // "back", even when both hold the same text.
  folder("ws/back");
  put("ws/back/slash.txt", "foo");
  const std::vector<WorkspaceReplaceFile> files = {seeded("ws/back\\slash.txt", "foo", "foo")};
  EXPECT_EQ(replace_remote_files(*sftp_, saves_, root_, files, "bar"), (WorkspaceReplaceResult{1, 1}));
  EXPECT_EQ(local("ws/back\\slash.txt"), "bar");
  EXPECT_EQ(local("ws/back/slash.txt"), "foo");
}

TEST_F(RemoteReplace, SnapshotHashOrExpectedTextsDecide) {
  struct Case {
    const char* name;
    std::function<void(WorkspaceReplaceFile&)> edit;
    std::string replacement;
    std::string written;  // empty: refused
    AppErrorKind kind = AppErrorKind::Internal;
    std::string message;
  };
  const std::string file_path = path("ws/f.txt");
  const std::vector<Case> cases = {
      {"no hash, texts match", [](auto& f) { f.snapshot_hash.clear(); }, "X", "a X b X"},
      {"no hash, one text missing",
       [](auto& f) {
         f.snapshot_hash.clear();
         f.expected_texts.pop_back();
       },
       "X", "", AppErrorKind::FileChanged, std::string(kChangedResult)},
      {"no hash, a text differs",
       [](auto& f) {
         f.snapshot_hash.clear();
         f.expected_texts[1] = "bar";
       },
       "X", "", AppErrorKind::FileChanged, std::string(kChangedResult)},
      {"a hash, wrong texts: the hash decides", [](auto& f) { f.expected_texts = {"zz"}; }, "X", "a X b X"},
      {"a hash in upper case", [](auto& f) { for (auto& c : f.snapshot_hash) c = static_cast<char>(std::toupper(c)); },
       "X", "", AppErrorKind::FileChanged, changed_message(file_path)},
      {"overlapping ranges",
       [](auto& f) { f.ranges.push_back(byte_range(3, 5)); },
       "X", "", AppErrorKind::Validation, "A substituicao contem ranges sobrepostos."},
      {"a range past the text", [](auto& f) { f.ranges.push_back(byte_range(11, 13)); }, "X", "",
       AppErrorKind::FileChanged, std::string(kChangedResult)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceReplaceFile file = seeded("ws/f.txt", "a foo b foo", "foo");
    c.edit(file);
    if (!c.written.empty()) {
      EXPECT_EQ(replace_remote_files(*sftp_, saves_, root_, {file}, c.replacement),
                (WorkspaceReplaceResult{1, file.ranges.size()}));
      EXPECT_EQ(local("ws/f.txt"), c.written);
    } else {
      const AppError error = error_of([&] { replace_remote_files(*sftp_, saves_, root_, {file}, c.replacement); });
      EXPECT_EQ(error.kind, c.kind);
      EXPECT_EQ(error.message, c.message);
      EXPECT_EQ(local("ws/f.txt"), "a foo b foo");
    }
  }

  // Replacing the whole text empties the file: the empty-file guard is off.
  WorkspaceReplaceFile whole = seeded("ws/f.txt", "foo", "foo");
  EXPECT_EQ(replace_remote_files(*sftp_, saves_, root_, {whole}, ""), (WorkspaceReplaceResult{1, 1}));
  EXPECT_EQ(local("ws/f.txt"), "");
}

TEST_F(RemoteReplace, PlanningFailuresWriteNothing) {
  write_file(path("outside/secret.txt"), "foo secret");
  put("ws/big.txt", "");
  write_file(path("ws/big.txt"), std::string(5'242'881, 'a'));
  struct Case {
    const char* name;
    std::function<WorkspaceReplaceFile()> second;
    AppErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a link out of the root",
       [&] {
         sftp_->symlink(path("outside/secret.txt"), path("ws/link.txt"));
         return search_hit(path("ws/link.txt"), "foo secret", "foo");
       },
       AppErrorKind::Validation, std::string(kOutside)},
      {"a linked folder out of the root",
       [&] {
         sftp_->symlink(path("outside"), path("ws/linked"));
         return search_hit(path("ws/linked/secret.txt"), "foo secret", "foo");
       },
       AppErrorKind::Validation, std::string(kOutside)},
      {"a sibling that shares the root's prefix",
       [&] {
         folder("ws-other");
         return seeded("ws-other/x.txt", "foo", "foo");
       },
       AppErrorKind::Validation, std::string(kOutside)},
      {"a dot-dot segment", [&] { return search_hit(path("ws/../outside/secret.txt"), "foo secret", "foo"); },
       AppErrorKind::Validation, std::string(kBadRoot)},
      {"a relative path", [&] { return search_hit("ws/a.txt", "foo", "foo"); }, AppErrorKind::Validation,
       std::string(kBadRoot)},
      {"bytes that are not text", [&] { return undecodable("ws/bin.dat", std::string("foo\0\x01\x02", 6)); },
       AppErrorKind::BinaryFile, "Este arquivo não é um arquivo de texto."},
      {"invalid UTF-8", [&] { return undecodable("ws/latin1.txt", "foo caf\xE9 "); }, AppErrorKind::Validation, ""},
      {"over the read limit",
       [&] {
         WorkspaceReplaceFile file;
         file.path = path("ws/big.txt");
         file.ranges = {byte_range(0, 1)};
         return file;
       },
       AppErrorKind::FileTooLarge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkspaceReplaceFile first = seeded("ws/a.txt", "foo", "foo");
    const std::vector<WorkspaceReplaceFile> files = {first, c.second()};
    const AppError error = error_of([&] { replace_remote_files(*sftp_, saves_, root_, files, "bar"); });
    EXPECT_EQ(error.kind, c.kind) << error.message;
    if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message);
    }
    EXPECT_EQ(local("ws/a.txt"), "foo") << "nothing is written when planning fails";
  }
  EXPECT_EQ(local("outside/secret.txt"), "foo secret");
}

TEST_F(RemoteReplace, RootIsCheckedThenCanonicalised) {
  for (const std::string& root :
       std::vector<std::string>{"", "ws", "relative/ws", "/srv/../etc", "/srv/./app", std::string("/ws\0x", 5)}) {
    SCOPED_TRACE(root);
    const AppError error = error_of([&] { canonicalize_remote_path(*sftp_, root); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, kBadRoot);
  }
  sftp_->symlink(path("ws"), path("alias"));
  EXPECT_EQ(canonicalize_remote_path(*sftp_, path("alias") + "//"), root_);
  EXPECT_EQ(canonicalize_remote_path(*sftp_, "/"), "/");
  EXPECT_EQ(error_of([&] { canonicalize_remote_path(*sftp_, path("missing/deeper")); }).kind, AppErrorKind::Internal);

  // The root itself passes the containment check (and is then refused as a
  // folder by the read).
  EXPECT_EQ(resolve_remote_file_in_root(*sftp_, root_, path("alias")), root_);
  EXPECT_EQ(error_of([&] { resolve_remote_file_in_root(*sftp_, root_, path("outside")); }).message, kOutside);
}

TEST_F(RemoteReplace, WritePhaseRefusesPathsThatNowLeadElsewhere) {
  const std::vector<WorkspaceReplaceFile> files = {
      seeded("ws/a.txt", "foo", "foo"),
      seeded("ws/b.txt", "foo foo", "foo"),
      seeded("ws/c.txt", "foo", "foo"),
  };
  const auto planned = plan(files, "bar");
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_EQ(local("ws/b.txt"), "foo foo");

  // A link planted in place of b.txt, to a file outside with the very bytes
  // that were planned from: only the second look at the real path stops it.
  write_file(path("outside/b.txt"), "foo foo");
  ASSERT_EQ(::unlink(path("ws/b.txt").c_str()), 0);
  sftp_->symlink(path("outside/b.txt"), path("ws/b.txt"));

  const AppError error = error_of([&] { write_remote_replace_plan(*sftp_, saves_, root_, planned); });
  EXPECT_EQ(error.kind, AppErrorKind::Validation);
  EXPECT_EQ(error.message,
            "A substituição foi aplicada parcialmente: 1 arquivo(s) e 1 ocorrência(s) foram alterados antes da falha.");
  EXPECT_EQ(error.suggestion, "Recarregue o workspace e execute uma nova pesquisa antes de tentar novamente.");
  EXPECT_EQ(local("ws/a.txt"), "bar");
  EXPECT_EQ(local("outside/b.txt"), "foo foo");
  EXPECT_EQ(local("ws/c.txt"), "foo");

  // A first file whose link now leads to another file inside the root: the
  // error names the file as requested and nothing is written.
  const std::vector<WorkspaceReplaceFile> inside = {seeded("ws/d.txt", "foo", "foo"), seeded("ws/e.txt", "foo", "foo")};
  const auto replanned = plan(inside, "bar");
  ASSERT_EQ(::unlink(path("ws/d.txt").c_str()), 0);
  sftp_->symlink(path("ws/e.txt"), path("ws/d.txt"));
  const AppError moved = error_of([&] { write_remote_replace_plan(*sftp_, saves_, root_, replanned); });
  EXPECT_EQ(moved.kind, AppErrorKind::FileChanged);
  EXPECT_EQ(moved.message, changed_message(path("ws/d.txt")));
  EXPECT_EQ(local("ws/e.txt"), "foo");
}

TEST_F(RemoteReplace, ChangesAfterPlanningStopTheWrites) {
  // Three files; the second changes on the server after planning.
  std::vector<WorkspaceReplaceFile> files = {
      seeded("ws/a.txt", "foo foo", "foo"),
      seeded("ws/b.txt", "foo", "foo"),
      seeded("ws/c.txt", "foo", "foo"),
  };
  auto planned = plan(files, "bar");
  write_file(path("ws/b.txt"), "foo, edited elsewhere");
  AppError error = error_of([&] { write_remote_replace_plan(*sftp_, saves_, root_, planned); });
  EXPECT_EQ(error.kind, AppErrorKind::FileChanged);
  EXPECT_EQ(error.message,
            "A substituição foi aplicada parcialmente: 1 arquivo(s) e 2 ocorrência(s) foram alterados antes da falha.");
  EXPECT_EQ(local("ws/a.txt"), "bar bar");
  EXPECT_EQ(local("ws/b.txt"), "foo, edited elsewhere");
  EXPECT_EQ(local("ws/c.txt"), "foo");

  // Without a hash from the search the save still checks the bytes that
  // were planned from; a change to the first file leaves everything as is.
  files = {seeded("ws/a.txt", "foo", "foo"), seeded("ws/c.txt", "foo", "foo")};
  files[0].snapshot_hash.clear();
  planned = plan(files, "bar");
  write_file(path("ws/a.txt"), "foo!");
  error = error_of([&] { write_remote_replace_plan(*sftp_, saves_, root_, planned); });
  EXPECT_EQ(error.kind, AppErrorKind::FileChanged);
  EXPECT_EQ(error.message, changed_message(root_ + "/a.txt"));
  EXPECT_EQ(local("ws/a.txt"), "foo!");
  EXPECT_EQ(local("ws/c.txt"), "foo");

  // The same file twice: both planned from one snapshot, the first write
  // makes the second a conflict.
  const WorkspaceReplaceFile twice = seeded("ws/a.txt", "foo x", "foo");
  WorkspaceReplaceFile other = twice;
  other.ranges = {byte_range(4, 5)};
  other.expected_texts = {"x"};
  error = error_of([&] { replace_remote_files(*sftp_, saves_, root_, {twice, other}, "bar"); });
  EXPECT_EQ(error.kind, AppErrorKind::FileChanged);
  EXPECT_EQ(error.message,
            "A substituição foi aplicada parcialmente: 1 arquivo(s) e 1 ocorrência(s) foram alterados antes da falha.");
  EXPECT_EQ(local("ws/a.txt"), "bar x");
}

// The command through the dispatcher, with the test's SFTP client registered
// as a session of the window "main" (profile "perfil-1") and as a session of
// "main" opened without a profile.
class RemoteReplaceCommand : public test::WithSessionApp<RemoteReplace> {
 protected:
  void SetUp() override {
    WithSessionApp::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    add_session(bare_, "");
    record_invalidations();
  }

  std::pair<bool, Json> replace(Json args, const std::string& window = "main") {
    test::Answer answer = call("workspace_replace_remote", std::move(args), window);
    return {answer.ok, std::move(answer.value)};
  }

  Json args(const std::string& session, const std::string& root, const std::vector<WorkspaceReplaceFile>& files,
            const std::string& replacement = "bar") {
    return Json{{"sessionId", session}, {"root", root}, {"files", json::encode(files)}, {"replacement", replacement}};
  }
  std::string bare_ = "0c9e8d7f-1a2b-4c3d-8e5f-6a7b8c9d0e1f";
};

TEST_F(RemoteReplaceCommand, OnlyTheOwningWindowMayReplace) {
  const std::vector<WorkspaceReplaceFile> files = {seeded("ws/a.txt", "foo", "foo")};
  bool ok = false;
  Json value;
  std::tie(ok, value) = replace(args(session_, path("ws"), files), "other");
  EXPECT_FALSE(ok);
  EXPECT_EQ(value["kind"], "permission_denied");
  EXPECT_EQ(value["message"], "Permissão negada ao acessar \"sessão de outra janela\".");
  std::tie(ok, value) = replace(args("nenhuma", path("ws"), files));
  EXPECT_EQ(value["kind"], "not_found");
  EXPECT_EQ(value["message"], "\"sessão\" não foi encontrado.");
  std::tie(ok, value) = replace(args(session_, "ws", files));
  EXPECT_EQ(value["message"], kBadRoot);
  // A file without its snapshot hash is refused with the argument's text.
  Json missing = args(session_, path("ws"), files);
  missing["files"][0].erase("snapshotHash");
  std::tie(ok, value) = replace(missing);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(value.is_string()) << value.dump();
  EXPECT_NE(value.get<std::string>().find("missing field `snapshotHash`"), std::string::npos) << value;

  EXPECT_EQ(local("ws/a.txt"), "foo");
  EXPECT_TRUE(invalidated().empty());
}

TEST_F(RemoteReplaceCommand, ACompletedReplaceDropsTheProfilesIndex) {
  const std::vector<WorkspaceReplaceFile> files = {seeded("ws/a.txt", "foo foo", "foo"), seeded("ws/b.txt", "foo", "foo")};
  bool ok = false;
  Json value;
  std::tie(ok, value) = replace(args(session_, path("ws"), files));
  ASSERT_TRUE(ok) << value.dump();
  EXPECT_EQ(value.dump(), R"({"filesChanged":2,"replacements":3})");
  EXPECT_EQ(local("ws/a.txt"), "bar bar");
  EXPECT_EQ(invalidated(), std::vector<std::string>{"perfil-1"});

  // Nothing to write, nothing to invalidate.
  std::tie(ok, value) = replace(args(session_, path("ws"), {}));
  EXPECT_EQ(value.dump(), R"({"filesChanged":0,"replacements":0})");
  // A partial replace leaves the index alone.
  const WorkspaceReplaceFile first = seeded("ws/c.txt", "foo x", "foo");
  WorkspaceReplaceFile second = first;
  second.ranges = {byte_range(4, 5)};
  std::tie(ok, value) = replace(args(session_, path("ws"), {first, second}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(value["kind"], "file_changed");
  // A session without a profile has no index to drop.
  std::tie(ok, value) = replace(args(bare_, path("ws"), {seeded("ws/d.txt", "foo", "foo")}));
  EXPECT_TRUE(ok) << value.dump();
  EXPECT_EQ(local("ws/d.txt"), "bar");
  EXPECT_EQ(invalidated(), std::vector<std::string>{"perfil-1"});

  // An index that cannot save itself is logged; the replace still succeeds.
  fail_index_saves();
  log::Capture capture;
  std::tie(ok, value) = replace(args(session_, path("ws"), {seeded("ws/e.txt", "foo", "foo")}));
  EXPECT_TRUE(ok) << value.dump();
  EXPECT_EQ(capture.with_message("não foi possível persistir a invalidação do índice remoto").size(), 1u);
  EXPECT_EQ(invalidated().size(), 2u);
}

TEST_F(RemoteReplaceCommand, TheIndexLosesTheProfilesListsOnlyWhenTheReplaceCompletes) {
  // The index the application loaded.
  RemoteIndexStore& index = *app_->state->get<RemoteIndexStore>();
  RemoteFileListing listing;
  listing.files = {WorkspaceFileEntry{path("ws/a.txt"), "a.txt", 3, false, WorkspaceEntrySource::Remote}};
  const WorkspaceSearchOptions options;
  store_remote_index(index, "perfil-1", root_, options, listing);
  store_remote_index(index, "perfil-1", "/srv/outra-raiz", options, listing);
  store_remote_index(index, "perfil-2", root_, options, listing);
  const auto listed = [&](const std::string& profile, const std::string& root) {
    return lookup_remote_index(index, profile, root, options).has_value();
  };

  const WorkspaceReplaceFile first = seeded("ws/a.txt", "foo x", "foo");
  WorkspaceReplaceFile second = first;
  second.ranges = {byte_range(4, 5)};
  ASSERT_FALSE(replace(args(session_, path("ws"), {first, second})).first);
  EXPECT_TRUE(listed("perfil-1", root_)) << "a partial replace keeps the lists";
  EXPECT_TRUE(listed("perfil-1", "/srv/outra-raiz"));

  ASSERT_TRUE(replace(args(session_, path("ws"), {seeded("ws/b.txt", "foo", "foo")})).first);
  EXPECT_FALSE(listed("perfil-1", root_));
  EXPECT_FALSE(listed("perfil-1", "/srv/outra-raiz"));
  EXPECT_TRUE(listed("perfil-2", root_));
  // And so does the file the next start reads.
  const auto reloaded = load_remote_index_store(dir_.path());
  EXPECT_EQ(reloaded->data().lock()->snapshots.size(), 1u);
}

}  // namespace
}  // namespace qv

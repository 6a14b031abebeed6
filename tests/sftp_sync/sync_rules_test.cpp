// The sync's path rules, comparison, limits, fingerprint and the remote walk
// over a scripted server listing (names a real server never sends).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "errors/app_error.h"
#include "sftp_sync/sync_plan.h"
#include "text/digest.h"

namespace qv {
namespace {

// The refusal `action` throws, or none when it passes.
template <class F>
std::optional<AppError> refusal_of(F&& action) {
  try {
    action();
  } catch (const AppError& error) {
    return error;
  }
  return std::nullopt;
}

constexpr const char* kBadRelative = "A sincronização encontrou um caminho relativo inválido.";
constexpr const char* kBadRoot = "A pasta remota precisa ser um caminho absoluto seguro.";

TEST(SyncPaths, RelativePathCheck) {
  struct Case {
    std::string path;
    bool valid;
  };
  for (const Case& c : {Case{"a", true}, Case{"a/b/c.txt", true}, Case{".hidden/x", true}, Case{"a..b/...", true},
                        Case{"C:/x", true}, Case{"", false}, Case{"/a", false}, Case{"a/", false},
                        Case{"a//b", false}, Case{"./a", false}, Case{"a/./b", false}, Case{"..", false},
                        Case{"a/../b", false}, Case{"a\\b", false}, Case{std::string("a\0b", 3), false}}) {
    const auto error = refusal_of([&] { validate_sync_relative_path(c.path); });
    EXPECT_EQ(!error, c.valid) << c.path;
    if (error) {
      EXPECT_EQ(error->kind, AppErrorKind::Validation);
      EXPECT_EQ(error->message, kBadRelative);
      EXPECT_EQ(error->suggestion, std::nullopt);
    }
  }
}

TEST(SyncPaths, RemoteRootCheckNormaliseAndJoin) {
  struct RootCase {
    std::string root;
    bool valid;
  };
  for (const RootCase& c : {RootCase{"/", true}, RootCase{"/srv//app/", true}, RootCase{"/a.b/..c", true},
                            RootCase{"", false}, RootCase{"srv/app", false}, RootCase{"/srv/./app", false},
                            RootCase{"/srv/..", false}, RootCase{"/srv/../", false},
                            RootCase{std::string("/s\0", 3), false}}) {
    const auto error = refusal_of([&] { validate_remote_sync_root(c.root); });
    EXPECT_EQ(!error, c.valid) << c.root;
    if (error) {
      EXPECT_EQ(error->message, kBadRoot);
    }
  }
  EXPECT_EQ(normalize_remote_sync_root("/"), "/");
  EXPECT_EQ(normalize_remote_sync_root("/srv/app///"), "/srv/app");
  EXPECT_EQ(normalize_remote_sync_root("///"), "");

  struct JoinCase {
    std::string root, relative, joined;
  };
  for (const JoinCase& c : {JoinCase{"/", "a/b", "/a/b"}, JoinCase{"/srv", "a", "/srv/a"},
                            JoinCase{"/srv//", "a/b", "/srv/a/b"}, JoinCase{"//", "a", "/a"}}) {
    EXPECT_EQ(join_remote_sync_path(c.root, c.relative), c.joined) << c.root;
  }
}

TEST(SyncHash, CanonicalTextEscapesAndOrder) {
  const std::vector<SyncPlanEntry> entries{{"a \"q\"\\b", SyncAction::Create, 5},
                                           {std::string("c\b\f\n\r\t\x01\x1f/é\x7f"), SyncAction::Update, 0}};
  const std::string expected =
      R"(["download","/home/u/Área","/srv",[{"relativePath":"a \"q\"\\b","action":"create","size":5},)"
      R"({"relativePath":"c\b\f\n\r\t\u0001\u001f/é)" "\x7f" R"(","action":"update","size":0}]])";
  EXPECT_EQ(hash_sync_plan(SyncDirection::Download, "/home/u/Área", "/srv", entries), text::sha256_hex(expected));
  EXPECT_EQ(hash_sync_plan(SyncDirection::Upload, "/l", "/r", {}), text::sha256_hex(R"(["upload","/l","/r",[]])"));
}

SyncTree tree(std::initializer_list<std::pair<const std::string, SyncFileInfo>> files) { return SyncTree(files); }

TEST(SyncCompare, SizesTimesAndCounts) {
  struct Case {
    std::string name;
    SyncFileInfo source;
    SyncFileInfo destination;
    std::optional<SyncAction> action;  // none: unchanged
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases{
      {"same", {3, 100}, {3, 100}, std::nullopt},
      {"two seconds newer", {3, 102}, {3, 100}, std::nullopt},
      {"three seconds newer", {3, 103}, {3, 100}, SyncAction::Update},
      {"destination newer", {3, 100}, {3, 900}, std::nullopt},
      {"size differs, older", {4, 1}, {3, 900}, SyncAction::Update},
      {"source time missing", {3, std::nullopt}, {3, 1}, std::nullopt},
      {"destination time missing", {3, 900}, {3, std::nullopt}, std::nullopt},
      {"size differs, no times", {2, std::nullopt}, {3, std::nullopt}, SyncAction::Update},
      {"destination time at the top", {3, max}, {3, max - 1}, std::nullopt},
  };
  for (const SyncDirection direction : {SyncDirection::Upload, SyncDirection::Download}) {
    for (const Case& c : cases) {
      SyncTree source{{"f", c.source}};
      SyncTree destination{{"f", c.destination}};
      const SyncTree& local = direction == SyncDirection::Upload ? source : destination;
      const SyncTree& remote = direction == SyncDirection::Upload ? destination : source;
      const SftpSyncPlan plan = compare_sync_trees(direction, "/l", "/r", local, remote);
      if (c.action) {
        ASSERT_EQ(plan.entries.size(), 1u) << c.name;
        EXPECT_EQ(plan.entries[0].action, *c.action) << c.name;
        EXPECT_EQ(plan.entries[0].size, c.source.size) << c.name;
        EXPECT_EQ(plan.unchanged_files, 0u) << c.name;
      } else {
        EXPECT_TRUE(plan.entries.empty()) << c.name;
        EXPECT_EQ(plan.unchanged_files, 1u) << c.name;
      }
    }
  }

  // Byte-wise order (upper case and a proper prefix first), creates, and the
  // destination-only count, which never touches the entries.
  const SftpSyncPlan plan =
      compare_sync_trees(SyncDirection::Upload, "/l", "/r",
                         tree({{"b", {1, 1}}, {"B", {2, 1}}, {"a/b", {3, 1}}, {"a", {4, 1}}, {"é", {5, 1}}, {"same", {1, 1}}}),
                         tree({{"same", {1, 1}}, {"b", {9, 1}}, {"only/there", {7, 1}}, {"A", {1, 1}}}));
  std::vector<std::pair<std::string, SyncAction>> got;
  for (const auto& entry : plan.entries) got.emplace_back(entry.relative_path, entry.action);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, SyncAction>>{{"B", SyncAction::Create},
                                                                  {"a", SyncAction::Create},
                                                                  {"a/b", SyncAction::Create},
                                                                  {"b", SyncAction::Update},
                                                                  {"é", SyncAction::Create}}));
  EXPECT_EQ(plan.total_bytes, 15u);
  EXPECT_EQ(plan.unchanged_files, 1u);
  EXPECT_EQ(plan.destination_only_files, 2u);
}

TEST(SyncCompare, EntryAndSizeLimits) {
  SyncPlanLimits limits;
  limits.plan_entries = 3;
  SyncTree three{{"a", {1, 1}}, {"b", {1, 1}}, {"c", {1, 1}}};
  EXPECT_EQ(compare_sync_trees(SyncDirection::Upload, "/l", "/r", three, {}, limits).entries.size(), 3u);
  three.emplace("d", SyncFileInfo{1, 1});
  // Files that are already equal count towards no limit.
  EXPECT_FALSE(refusal_of([&] { compare_sync_trees(SyncDirection::Upload, "/l", "/r", three, {{"d", {1, 1}}}, limits); }));
  const auto over = refusal_of([&] { compare_sync_trees(SyncDirection::Upload, "/l", "/r", three, {}, limits); });
  ASSERT_TRUE(over);
  EXPECT_EQ(over->message, "A sincronização exige 4 arquivos; o limite por operação é 3. Escolha uma pasta menor.");

  const std::uint64_t five_gib = 5'368'709'120;
  SyncTree big{{"a", {five_gib - 1, 1}}, {"b", {1, 1}}};
  EXPECT_EQ(compare_sync_trees(SyncDirection::Download, "/l", "/r", {}, big).total_bytes, five_gib);
  big["b"].size = 2;
  EXPECT_EQ(refusal_of([&] { compare_sync_trees(SyncDirection::Download, "/l", "/r", {}, big); })->message,
            "A sincronização excede o limite de 5 GiB por operação.");
  big["b"].size = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(refusal_of([&] { compare_sync_trees(SyncDirection::Download, "/l", "/r", {}, big); })->message,
            "O tamanho da sincronização excede o limite.");
}

// A server listing scripted by folder path.
struct ScriptedServer {
  std::map<std::string, std::vector<SftpName>> folders;
  std::set<std::string> failing;
  std::mutex mutex;
  std::vector<std::string> listed;

  RemoteFolderLister lister() {
    return [this](const std::string& folder) {
      {
        std::lock_guard lock(mutex);
        listed.push_back(folder);
      }
      if (failing.count(folder)) throw SftpError(SftpError::Kind::Status, "sem permissão", kSftpPermissionDenied);
      const auto found = folders.find(folder);
      if (found == folders.end()) throw SftpError(SftpError::Kind::Status, "não existe", kSftpNoSuchFile);
      return found->second;
    };
  }
};

SftpName file(std::string name, std::optional<std::uint64_t> size = 1, std::optional<std::uint32_t> mtime = 10) {
  SftpName entry;
  entry.filename = std::move(name);
  entry.attributes.permissions = 0100644;
  entry.attributes.size = size;
  entry.attributes.mtime = mtime;
  return entry;
}
SftpName folder(std::string name) {
  SftpName entry;
  entry.filename = std::move(name);
  entry.attributes.permissions = 040755;
  return entry;
}
SftpName link(std::string name) {
  SftpName entry;
  entry.filename = std::move(name);
  entry.attributes.permissions = 0120777;
  return entry;
}
SftpName bare(std::string name) {
  SftpName entry;
  entry.filename = std::move(name);
  return entry;
}

TEST(SyncRemoteWalk, KindsRelativePathsAndTheServerRoot) {
  ScriptedServer server;
  server.folders["/"] = {folder("."), folder(".."), file("top", 7, std::nullopt), folder("srv"), link("lnk"),
                         bare("noperm")};
  server.folders["/srv"] = {folder("empty"), file("a.txt", std::nullopt, 5), folder("sub")};
  server.folders["/srv/empty"] = {};
  server.folders["/srv/sub"] = {file("Case"), file("case")};
  for (const unsigned parallel : {1u, 8u}) {
    const SyncTree found = walk_remote_sync_tree(server.lister(), "/", {}, parallel);
    std::map<std::string, std::pair<std::uint64_t, std::optional<std::uint64_t>>> got;
    for (const auto& [path, info] : found) got[path] = {info.size, info.modified};
    using Info = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
    EXPECT_EQ(got, (std::map<std::string, Info>{{"top", {7, std::nullopt}},
                                                {"noperm", {0, std::nullopt}},
                                                {"srv/a.txt", {0, 5}},
                                                {"srv/sub/Case", {1, 10}},
                                                {"srv/sub/case", {1, 10}}}))
        << parallel;
  }
  EXPECT_EQ(walk_remote_sync_tree(server.lister(), "/srv").count("sub/case"), 1u);
}

TEST(SyncRemoteWalk, HostileNamesNeverLeaveTheRoot) {
  for (const SftpName& hostile : {file("../../etc/passwd"), file("a/b"), file(".."), folder("x/../.."), file(""),
                                  file(std::string("a\0b", 3)), file("back\\slash"), folder("../up")}) {
    ScriptedServer server;
    server.folders["/srv"] = {hostile};
    server.folders["/srv/x/../.."] = {file("passwd")};
    server.folders["/srv/../up"] = {file("passwd")};
    const auto error = refusal_of([&] { walk_remote_sync_tree(server.lister(), "/srv"); });
    if (hostile.filename == "..") {
      EXPECT_FALSE(error) << "the listing's own parent entry is dropped";
      continue;
    }
    ASSERT_TRUE(error) << hostile.filename;
    EXPECT_EQ(error->message, kBadRelative) << hostile.filename;
    EXPECT_EQ(server.listed, std::vector<std::string>{"/srv"}) << "nothing outside the root is listed";
  }
}

TEST(SyncRemoteWalk, CountLimitAndFailuresComeInBreadthFirstOrder) {
  ScriptedServer server;
  server.folders["/r"] = {folder("a"), folder("b"), file("f")};
  server.folders["/r/a"] = {file("1"), file("2")};
  server.folders["/r/b"] = {file("3")};
  SyncPlanLimits limits;
  limits.remote_entries = 6;  // the root does not count: 3 + 2 + 1
  EXPECT_EQ(walk_remote_sync_tree(server.lister(), "/r", limits).size(), 4u);
  limits.remote_entries = 5;
  for (const unsigned parallel : {1u, 8u}) {
    EXPECT_EQ(refusal_of([&] { walk_remote_sync_tree(server.lister(), "/r", limits, parallel); })->message,
              "A árvore remota excede o limite de 20.000 itens.");
  }

  // "a" fails and "b" runs over the limit: "a" comes first in the walk, so
  // its failure is the answer however far the listings ran ahead.
  server.failing = {"/r/a"};
  server.folders["/r/b"] = {file("3"), file("4"), file("5"), file("6")};
  limits.remote_entries = 6;
  for (const unsigned parallel : {1u, 8u}) {
    const auto error = refusal_of([&] { walk_remote_sync_tree(server.lister(), "/r", limits, parallel); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, AppErrorKind::Internal) << parallel;
  }
}

TEST(SyncRemoteWalk, ManyFoldersInParallelGiveTheSameTree) {
  ScriptedServer server;
  std::vector<SftpName> top;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "d" + std::to_string(i);
    top.push_back(folder(name));
    server.folders["/r/" + name] = {file("x", i), folder("inner")};
    server.folders["/r/" + name + "/inner"] = {file("y", i + 1)};
  }
  server.folders["/r"] = top;
  const SyncTree one = walk_remote_sync_tree(server.lister(), "/r", {}, 1);
  const SyncTree many = walk_remote_sync_tree(server.lister(), "/r", {}, 8);
  EXPECT_EQ(one.size(), 600u);
  ASSERT_EQ(many.size(), one.size());
  for (const auto& [path, info] : one) EXPECT_EQ(many.at(path).size, info.size) << path;
}

}  // namespace
}  // namespace qv

// The remote file index: its file form, recovery, freshness, limits, pruning
// and invalidation.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "errors/app_error.h"
#include "logging/log.h"
#include "remote_files/remote_index.h"
#include "support/app_errors.h"
#include "support/temp_dir.h"
#include "text/digest.h"

namespace qv {
namespace {

using test::read_file;
using test::write_file;

constexpr std::uint64_t kNow = 1'700'000'000;

WorkspaceFileEntry entry(const std::string& root, const std::string& relative) {
  return WorkspaceFileEntry{root + "/" + relative, relative, 7, relative.front() == '.', WorkspaceEntrySource::Remote};
}

RemoteFileListing listing_of(const std::string& root, std::size_t count) {
  RemoteFileListing listing;
  listing.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) listing.files.push_back(entry(root, "f" + std::to_string(i)));
  return listing;
}

using test::error_of;

class RemoteIndex : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "remote-file-index.json"; }
  std::shared_ptr<RemoteIndexStore> load() { return load_remote_index_store(dir_.path()); }
  std::size_t count(RemoteIndexStore& store) { return store.data().lock()->snapshots.size(); }

  test::TempDir dir_;
  WorkspaceSearchOptions options_;
};

TEST_F(RemoteIndex, KeyCoversProfileRootAndEveryOption) {
  const std::string key = remote_index_key("p", "/srv", options_);
  EXPECT_EQ(key, text::sha256_hex(std::string("p\0/srv\0", 7) + canonical_options_text(options_)));
  WorkspaceSearchOptions other = options_;
  other.max_results = 1;
  EXPECT_NE(remote_index_key("p", "/srv", other), key) << "even options the listing ignores";
  // The zero bytes keep ("ab", "/c") and ("a", "b/c")-like splits apart.
  EXPECT_NE(remote_index_key("p/srv", "", options_), remote_index_key("p", "/srv", options_));
}

TEST_F(RemoteIndex, StoredListsSurviveARestartInTheirFileForm) {
  auto store = load();
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing is written before the first store";
  RemoteFileListing listing{{entry("/srv/app", "src/a \"b\"\\c.txt"), entry("/srv/app", ".env")}, true};
  store_remote_index(*store, "perfil", "/srv/app", options_, listing, kNow);

  const std::string text = read_file(file());
  const std::string key = remote_index_key("perfil", "/srv/app", options_);
  const std::string expected = "{\n  \"schemaVersion\": 1,\n  \"snapshots\": {\n    \"" + key +
                               "\": {\n      \"profileId\": \"perfil\",\n      \"root\": \"/srv/app\",\n"
                               "      \"updatedUnix\": 1700000000,\n      \"files\": [\n        {\n"
                               "          \"path\": \"/srv/app/src/a \\\"b\\\"\\\\c.txt\",\n"
                               "          \"relativePath\": \"src/a \\\"b\\\"\\\\c.txt\",\n          \"size\": 7,\n"
                               "          \"hidden\": false,\n          \"source\": \"remote\"\n        },\n        {\n"
                               "          \"path\": \"/srv/app/.env\",\n          \"relativePath\": \".env\",\n"
                               "          \"size\": 7,\n          \"hidden\": true,\n          \"source\": \"remote\"\n"
                               "        }\n      ]\n    }\n  }\n}";
  EXPECT_EQ(text, expected);

  auto reloaded = load();
  const auto found = lookup_remote_index(*reloaded, "perfil", "/srv/app", options_, kNow + 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->files, listing.files);
  EXPECT_TRUE(found->complete);
}

TEST_F(RemoteIndex, AnIncompleteListStaysMarkedIncomplete) {
  auto store = load();
  RemoteFileListing cut = listing_of("/srv", 3);
  cut.complete = false;
  store_remote_index(*store, "perfil", "/srv", options_, cut, kNow);
  EXPECT_NE(read_file(file()).find("\"incomplete\": true"), std::string::npos);
  auto reloaded = load();
  const auto found = lookup_remote_index(*reloaded, "perfil", "/srv", options_, kNow);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->complete);
  EXPECT_EQ(found->files.size(), 3u);
}

TEST_F(RemoteIndex, LookupAnswersFreshMatchingSnapshotsOnly) {
  auto store = load();
  store_remote_index(*store, "perfil", "/srv", options_, listing_of("/srv", 2), kNow);
  WorkspaceSearchOptions hidden = options_;
  hidden.search_hidden = true;
  struct Case {
    const char* what;
    std::string profile;
    std::string root;
    WorkspaceSearchOptions options;
    std::uint64_t now;
    bool found;
  };
  for (const Case& c : {Case{"300 s old", "perfil", "/srv", options_, kNow + 300, true},
                        Case{"301 s old", "perfil", "/srv", options_, kNow + 301, false},
                        Case{"clock behind the store", "perfil", "/srv", options_, kNow - 5000, true},
                        Case{"other options", "perfil", "/srv", hidden, kNow, false},
                        Case{"other profile", "outro", "/srv", options_, kNow, false},
                        Case{"other root", "perfil", "/srv/", options_, kNow, false}}) {
    EXPECT_EQ(lookup_remote_index(*store, c.profile, c.root, c.options, c.now).has_value(), c.found) << c.what;
  }
  EXPECT_EQ(count(*store), 1u) << "a stale snapshot stays in place";

  store_remote_index(*store, "perfil", "/srv", hidden, listing_of("/srv", 1), kNow);
  EXPECT_EQ(lookup_remote_index(*store, "perfil", "/srv", hidden, kNow)->files.size(), 1u);
  EXPECT_EQ(lookup_remote_index(*store, "perfil", "/srv", options_, kNow)->files.size(), 2u)
      << "snapshots with other options live side by side";
}

TEST_F(RemoteIndex, OverSizeListsAreRefusedAndChangeNothing) {
  auto store = load();
  store_remote_index(*store, "perfil", "/srv", options_, listing_of("/srv", kRemoteIndexMaxFiles), kNow);
  EXPECT_EQ(lookup_remote_index(*store, "perfil", "/srv", options_, kNow)->files.size(), kRemoteIndexMaxFiles);
  const std::string before = read_file(file());

  RemoteFileListing long_relative = listing_of("/", 1);
  long_relative.files[0].relative_path = std::string(1025, 'a');
  RemoteFileListing long_path = listing_of("/srv", 1);
  long_path.files[0].path = "/" + std::string(1024, 'a');
  for (const RemoteFileListing* refused : {&long_relative, &long_path}) {
    const AppError error = error_of([&] { store_remote_index(*store, "outro", "/x", options_, *refused, kNow); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation);
    EXPECT_EQ(error.message, "O índice remoto excede os limites de persistência.");
    EXPECT_FALSE(error.suggestion);
  }
  EXPECT_EQ(error_of([&] {
              store_remote_index(*store, "perfil", "/srv", options_, listing_of("/srv", kRemoteIndexMaxFiles + 1), kNow);
            }).message,
            "O índice remoto excede os limites de persistência.");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(lookup_remote_index(*store, "perfil", "/srv", options_, kNow)->files.size(), kRemoteIndexMaxFiles);
}

TEST_F(RemoteIndex, PruningKeepsTheNewestWithinTheLimits) {
  auto store = load();
  // A list whose paths are not absolute is stored but cannot be kept.
  RemoteFileListing relative{{WorkspaceFileEntry{"a.txt", "a.txt", 0, false, WorkspaceEntrySource::Remote}}, true};
  store_remote_index(*store, "perfil", "/srv", options_, relative, kNow);
  EXPECT_FALSE(lookup_remote_index(*store, "perfil", "/srv", options_, kNow));

  for (std::uint64_t i = 0; i < 21; ++i) {
    store_remote_index(*store, "perfil", "/r" + std::to_string(i), options_, listing_of("/r", 1), kNow + i);
  }
  EXPECT_EQ(count(*store), 20u);
  EXPECT_FALSE(lookup_remote_index(*store, "perfil", "/r0", options_, kNow + 20)) << "the oldest went";
  EXPECT_TRUE(lookup_remote_index(*store, "perfil", "/r1", options_, kNow + 20));

  RemoteIndexData data;
  data.schema_version = 1;
  const std::pair<std::uint64_t, std::size_t> sizes[] = {{4, 100'000}, {3, 60'000}, {2, 50'000}, {1, 10}};
  for (const auto& [updated, files] : sizes) {
    const std::string root = "/t" + std::to_string(updated);
    data.snapshots[root] = RemoteIndexSnapshot{"p", root, updated, listing_of(root, files).files, std::nullopt};
  }
  prune_remote_index(data);
  // 210000 files with the third: it goes, and so does every older one, even
  // one small enough to fit beside the first two.
  std::vector<std::string> kept;
  for (const auto& [key, snapshot] : data.snapshots) kept.push_back(snapshot.root);
  EXPECT_EQ(kept, (std::vector<std::string>{"/t3", "/t4"}));
}

TEST_F(RemoteIndex, InvalidationDropsEveryRootOfTheProfile) {
  auto store = load();
  invalidate_remote_index(*store, "perfil");
  EXPECT_FALSE(std::filesystem::exists(file())) << "nothing removed, nothing written";

  store_remote_index(*store, "perfil", "/a", options_, listing_of("/a", 1), kNow);
  store_remote_index(*store, "perfil", "/b", options_, listing_of("/b", 1), kNow);
  store_remote_index(*store, "outro", "/a", options_, listing_of("/a", 1), kNow);
  invalidate_remote_index(*store, "perfil");
  auto reloaded = load();
  for (RemoteIndexStore* index : {store.get(), reloaded.get()}) {
    EXPECT_FALSE(lookup_remote_index(*index, "perfil", "/a", options_, kNow));
    EXPECT_FALSE(lookup_remote_index(*index, "perfil", "/b", options_, kNow));
    EXPECT_TRUE(lookup_remote_index(*index, "outro", "/a", options_, kNow));
  }
}

TEST_F(RemoteIndex, AFailedWriteKeepsTheChangeAndTheIndexUsable) {
  // The index file's folder is a regular file: every write fails.
  write_file(dir_.path() / "blocked", "");
  auto store = std::make_shared<RemoteIndexStore>(dir_.path() / "blocked" / "remote-file-index.json",
                                                  RemoteIndexData{1, {}});
  const AppError failed =
      error_of([&] { store_remote_index(*store, "perfil", "/a", options_, listing_of("/a", 2), kNow); });
  EXPECT_NE(failed.message, "lock do índice remoto envenenado");
  EXPECT_EQ(lookup_remote_index(*store, "perfil", "/a", options_, kNow)->files.size(), 2u);
  EXPECT_NE(error_of([&] { invalidate_remote_index(*store, "perfil"); }).message, "lock do índice remoto envenenado");
  EXPECT_FALSE(lookup_remote_index(*store, "perfil", "/a", options_, kNow));
}

TEST_F(RemoteIndex, LoadingRecoversOrRefusesDamagedFiles) {
  write_file(file(), "{}");
  EXPECT_EQ(load()->data().lock()->schema_version, 1u);

  write_file(file(), R"({"schemaVersion": 2, "snapshots": {}})");
  AppError newer = error_of([&] { load(); });
  EXPECT_EQ(newer.kind, AppErrorKind::Validation);
  EXPECT_EQ(newer.message, "O índice remoto usa schemaVersion 2, ainda não suportado.");

  // A snapshot with a relative root is dropped on load; the file keeps it.
  const std::string relative_root =
      R"({"schemaVersion":1,"snapshots":{"k":{"profileId":"p","root":"srv","updatedUnix":1,"files":[],"extra":1}}})";
  write_file(file(), relative_root);
  EXPECT_EQ(count(*load()), 0u);
  EXPECT_EQ(read_file(file()), relative_root);

  // A torn file comes back from its backup, with a warning.
  auto store = load();
  store_remote_index(*store, "perfil", "/a", options_, listing_of("/a", 1), kNow);
  store_remote_index(*store, "perfil", "/b", options_, listing_of("/b", 1), kNow);
  const std::string backup = read_file(dir_.path() / "remote-file-index.json.bak");
  write_file(file(), read_file(file()).substr(0, 40));
  {
    log::Capture capture;
    auto recovered = load();
    EXPECT_EQ(capture.with_message("estado local recuperado a partir do backup").size(), 1u);
    EXPECT_TRUE(lookup_remote_index(*recovered, "perfil", "/a", options_, kNow));
    EXPECT_FALSE(lookup_remote_index(*recovered, "perfil", "/b", options_, kNow));
  }
  EXPECT_EQ(read_file(file()), backup);

  // A snapshot missing a required key spoils the whole file; without a usable
  // backup the start-up fails.
  write_file(dir_.path() / "remote-file-index.json.bak", "nada");
  write_file(file(), R"({"schemaVersion":1,"snapshots":{"k":{"profileId":"p","root":"/a","files":[]}}})");
  EXPECT_EQ(error_of([&] { load(); }).kind, AppErrorKind::Internal);
}

}  // namespace
}  // namespace qv

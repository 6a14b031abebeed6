// The profile store on its own: records built from input, the sorted list,
// look-ups, copies, and what reaches "profiles.json".
#include <gtest/gtest.h>

#include <regex>

#include "errors/app_error.h"
#include "json/parse.h"
#include "profiles/profile_store.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

class ProfileStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProfileStore> load() { return load_profiles(dir_.path(), std::make_shared<InMemoryCredentialStore>()); }

  static ProfileInput input(std::string name) {
    ProfileInput in;
    in.name = std::move(name);
    in.kind = ProfileKind::Ssh;
    in.host = "h";
    in.port = 22;
    in.username = "u";
    return in;
  }

  std::vector<std::string> names(ProfileStore& store) {
    std::vector<std::string> out;
    for (const Profile& p : store.list_profiles()) out.push_back(p.name);
    return out;
  }

  // Makes the next save of "profiles.json" fail: its ".tmp" cannot be removed.
  void break_saves() { std::filesystem::create_directories(dir_ / "profiles.json.tmp" / "x"); }
  void repair_saves() { std::filesystem::remove_all(dir_ / "profiles.json.tmp"); }

  bool exists(std::string_view name) { return std::filesystem::exists(dir_ / name); }

  test::TempDir dir_;
};

TEST_F(ProfileStoreTest, NewRecordsAreTrimmedAndStamped) {
  auto store = load();
  EXPECT_FALSE(exists("profiles.json"));
  ProfileInput in = input("  Produção  ");
  in.host = "   ";
  in.username = "\u00a0root\t";
  in.color = " #ABCdef ";
  in.ssh_proxy_profile_id = "";
  const Profile profile = store->new_profile_record(in, true);
  EXPECT_EQ(profile.name, "Produção");
  EXPECT_FALSE(profile.host);
  EXPECT_EQ(profile.username, "root");
  EXPECT_EQ(profile.color, "#abcdef");
  EXPECT_FALSE(profile.ssh_proxy_profile_id);
  EXPECT_TRUE(profile.has_passphrase);
  EXPECT_FALSE(profile.folder_id || profile.last_connected_at);
  EXPECT_EQ(profile.created_at, profile.updated_at);
  static const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(profile.created_at, timestamp)) << profile.created_at;
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(profile.id, uuid)) << profile.id;

  // The first save writes a one-element array and no backup.
  const Json file = json::parse(test::read_file(dir_ / "profiles.json"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["name"], "Produção");
  EXPECT_FALSE(exists("profiles.json.bak"));

  in.color = "#abc";
  EXPECT_THROW(store->new_profile_record(in, false), AppError);
  EXPECT_EQ(store->list_profiles().size(), 1u);
}

TEST_F(ProfileStoreTest, ListIsSortedByFoldedNameAndStable) {
  auto store = load();
  for (const char* name : {"beta", "Alpha", "alpha", "Zeta", "Árvore", "avião"}) store->new_profile_record(input(name), false);
  EXPECT_EQ(names(*store), (std::vector<std::string>{"Alpha", "alpha", "avião", "beta", "Zeta", "Árvore"}));
  // The file keeps creation order.
  const Json file = json::parse(test::read_file(dir_ / "profiles.json"));
  EXPECT_EQ(file[0]["name"], "beta");
  EXPECT_EQ(file[5]["name"], "avião");
}

TEST_F(ProfileStoreTest, LookupsCompareIdsExactly) {
  auto store = load();
  const Profile profile = store->new_profile_record(input("p"), false);
  EXPECT_EQ(store->get_profile(profile.id), profile);
  std::string upper = profile.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  try {
    store->get_profile(upper);
    ADD_FAILURE();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind, AppErrorKind::NotFound);
    EXPECT_EQ(error.message, "\"perfil\" não foi encontrado.");
    EXPECT_FALSE(error.suggestion);
  }
}

TEST_F(ProfileStoreTest, UpdateKeepsIdentityFolderAndLastConnection) {
  auto store = load();
  const Profile created = store->new_profile_record(input("antes"), false);
  const Profile moved = store->move_profile_to_folder(created.id, "pasta-1");
  store->mark_profile_connected(created.id);
  const Profile connected = store->get_profile(created.id);
  EXPECT_TRUE(connected.last_connected_at);
  EXPECT_EQ(connected.updated_at, moved.updated_at);

  ProfileInput in = input(" depois ");
  in.kind = ProfileKind::S3;
  const Profile updated = store->update_profile_record(created.id, in, true);
  EXPECT_EQ(updated.id, created.id);
  EXPECT_EQ(updated.name, "depois");
  EXPECT_EQ(updated.kind, ProfileKind::S3);
  EXPECT_EQ(updated.created_at, created.created_at);
  EXPECT_EQ(updated.folder_id, "pasta-1");
  EXPECT_EQ(updated.last_connected_at, connected.last_connected_at);
  EXPECT_GE(updated.updated_at, created.updated_at);
  EXPECT_THROW(store->update_profile_record("nenhum", in, true), AppError);
}

TEST_F(ProfileStoreTest, MarkConnectedLeavesUpdatedAtAndWritesEvenForUnknownIds) {
  auto store = load();
  const Profile created = store->new_profile_record(input("p"), false);
  EXPECT_FALSE(exists("profiles.json.bak"));
  store->mark_profile_connected("nenhum");
  EXPECT_TRUE(exists("profiles.json.bak"));
  EXPECT_EQ(store->get_profile(created.id), created);
  store->mark_profile_connected(created.id);
  EXPECT_EQ(store->get_profile(created.id).updated_at, created.updated_at);
}

TEST_F(ProfileStoreTest, MoveStoresTheFolderIdAsGiven) {
  auto store = load();
  const Profile created = store->new_profile_record(input("p"), false);
  EXPECT_EQ(store->move_profile_to_folder(created.id, " pasta que não existe ").folder_id, " pasta que não existe ");
  EXPECT_FALSE(store->move_profile_to_folder(created.id, std::nullopt).folder_id);
}

TEST_F(ProfileStoreTest, DuplicatesAreAppendedWithANewIdentity) {
  auto store = load();
  const Profile prod = store->new_profile_record(input("Prod"), true);
  store->move_profile_to_folder(prod.id, "f");
  store->mark_profile_connected(prod.id);
  const Profile copy = store->duplicate_profile_record(prod.id);
  const Profile copy_of_copy = store->duplicate_profile_record(copy.id);
  EXPECT_EQ(copy.name, "Prod (cópia)");
  EXPECT_EQ(copy_of_copy.name, "Prod (cópia) (cópia)");
  EXPECT_NE(copy.id, prod.id);
  EXPECT_FALSE(copy.last_connected_at);
  EXPECT_EQ(copy.folder_id, "f");
  EXPECT_TRUE(copy.has_passphrase);
  EXPECT_EQ(copy.created_at, copy.updated_at);
  const Json file = json::parse(test::read_file(dir_ / "profiles.json"));
  EXPECT_EQ(file[2]["id"], copy_of_copy.id);
  EXPECT_THROW(store->duplicate_profile_record("nenhum"), AppError);
  EXPECT_EQ(store->list_profiles().size(), 3u);
}

TEST_F(ProfileStoreTest, RemovingAnUnknownIdWritesNothing) {
  auto store = load();
  const Profile created = store->new_profile_record(input("p"), false);
  EXPECT_THROW(store->remove_profile_record("nenhum"), AppError);
  EXPECT_FALSE(exists("profiles.json.bak"));
  store->remove_profile_record(created.id);
  EXPECT_EQ(test::read_file(dir_ / "profiles.json"), "[]");
}

TEST_F(ProfileStoreTest, AFailedSaveKeepsTheChangeInMemoryOnly) {
  auto store = load();
  const Profile kept = store->new_profile_record(input("gravado"), false);
  break_saves();
  EXPECT_THROW(store->new_profile_record(input("só em memória"), false), AppError);
  EXPECT_EQ(names(*store), (std::vector<std::string>{"gravado", "só em memória"}));
  // The lock is not poisoned by the failure, and a restart sees the file.
  EXPECT_NO_THROW(store->get_profile(kept.id));
  EXPECT_EQ(names(*load()), (std::vector<std::string>{"gravado"}));
  repair_saves();
  store->mark_profile_connected(kept.id);
  EXPECT_EQ(names(*load()), (std::vector<std::string>{"gravado", "só em memória"}));
}

TEST_F(ProfileStoreTest, LoadRecoversFromTheBackupOrRefuses) {
  test::write_file(dir_ / "profiles.json", R"({"id":"x"})");
  EXPECT_THROW(load(), AppError);
  EXPECT_EQ(test::read_file(dir_ / "profiles.json"), R"({"id":"x"})");

  const std::string backup = R"([{"id":"b","name":"do backup","createdAt":"c","updatedAt":"u"}])";
  test::write_file(dir_ / "profiles.json.bak", backup);
  EXPECT_EQ(names(*load()), (std::vector<std::string>{"do backup"}));
  EXPECT_EQ(test::read_file(dir_ / "profiles.json"), backup);
}

}  // namespace
}  // namespace qv

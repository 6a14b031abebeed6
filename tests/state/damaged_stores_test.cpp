// A store file found damaged, at start-up or at a store's first use, reaches
// the user: the window whose call is answered next gets one event that names
// the damaged file, its copy and the backup now in use, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apiclient/data.h"
#include "storage/store_notices.h"
#include "support/app_harness.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class DamagedStores : public ::testing::Test, public AppHarness {
 protected:
  void TearDown() override {
    if (app_) finish_app();
  }

  fs::path data() const { return dir_.path() / "data"; }

  std::vector<fs::path> copies_of(const std::string& name) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(data())) {
      if (entry.path().filename().string().starts_with(name + ".damaged-")) found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(DamagedStores, TheNextAnsweredWindowIsToldOnceOfEachDamagedStore) {
  fs::create_directories(data());
  // Read at start-up, before any window listens.
  write_file(data() / "profiles.json", "[{\"id\": \"p\", \"name\": ");
  write_file(data() / "profiles.json.bak", "[]");
  // Read by its first use.
  ApiClientData backup = default_api_client_data();
  ApiCollection collection;
  collection.id = "c";
  collection.name = "Da cópia";
  backup.collections.push_back(collection);
  const std::string api_damaged = "\xEF\xBB\xBF" + serialize_api_client_data(default_api_client_data());
  write_file(data() / "api_client.json", api_damaged);
  write_file(data() / "api_client.json.bak", serialize_api_client_data(backup));

  start_app(data());
  EXPECT_TRUE(events(std::string(kStoreDamagedEvent)).empty()) << "told before any window could listen";

  EXPECT_EQ(ok("list_profiles", Json::object(), "workspace-1"), Json::array());
  const auto profile_copies = copies_of("profiles.json");
  ASSERT_EQ(profile_copies.size(), 1u);
  EXPECT_EQ(read_file(profile_copies[0]), "[{\"id\": \"p\", \"name\": ");
  auto told = events(std::string(kStoreDamagedEvent));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].window, "workspace-1");
  EXPECT_EQ(told[0].payload["path"], (data() / "profiles.json").string());
  EXPECT_EQ(told[0].payload["damagedCopy"], profile_copies[0].string());
  EXPECT_EQ(told[0].payload["backup"], (data() / "profiles.json.bak").string());
  EXPECT_EQ(told[0].payload["message"], "O arquivo \"" + (data() / "profiles.json").string() +
                                            "\" estava danificado e foi substituído pela cópia de segurança \"" +
                                            (data() / "profiles.json.bak").string() +
                                            "\". O arquivo danificado foi guardado em \"" +
                                            profile_copies[0].string() + "\".");

  // Told once: the next answers carry nothing more until the API client's
  // store is read by its first use, whose own window hears of it.
  ok("list_profiles");
  EXPECT_EQ(events(std::string(kStoreDamagedEvent)).size(), 1u);
  const Json snapshot = ok("api_get_snapshot");
  ASSERT_EQ(snapshot["collections"].size(), 1u);
  EXPECT_EQ(snapshot["collections"][0]["name"], "Da cópia");
  const auto api_copies = copies_of("api_client.json");
  ASSERT_EQ(api_copies.size(), 1u);
  EXPECT_EQ(read_file(api_copies[0]), api_damaged);
  told = events(std::string(kStoreDamagedEvent));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].window, "main");
  EXPECT_EQ(told[1].payload["damagedCopy"], api_copies[0].string());
  EXPECT_NE(told[1].payload["message"].get<std::string>().find(api_copies[0].string()), std::string::npos);
  ok("api_get_snapshot");
  EXPECT_EQ(events(std::string(kStoreDamagedEvent)).size(), 2u);
}

// The notice leaves the data folder's file once told, so the event telling
// it must be out of the process first: a host that gathers its output
// (the headless tool) writes it before the file forgets, or a start ended
// in that moment would have told nobody.
TEST_F(DamagedStores, ANoticeLeavesItsFileOnlyOnceItsEventIsOut) {
  fs::create_directories(data());
  write_file(data() / "profiles.json", "[{\"id\": \"p\", \"name\": ");
  write_file(data() / "profiles.json.bak", "[]");
  const fs::path kept = data() / std::string(kStoreNoticesFile);
  std::vector<bool> kept_at_flush;
  host_.set_event_flush([&] {
    kept_at_flush.push_back(fs::exists(kept) && read_file(kept).find("profiles.json.damaged-") != std::string::npos);
  });

  start_app(data());
  ASSERT_TRUE(fs::exists(kept)) << "the notice is kept from before the copy it names";
  ok("list_profiles", Json::object(), "workspace-1");
  ASSERT_EQ(events(std::string(kStoreDamagedEvent)).size(), 1u);
  EXPECT_EQ(kept_at_flush, std::vector<bool>{true}) << "the file forgot the notice before its event was out";
  EXPECT_FALSE(fs::exists(kept) && read_file(kept).find("profiles.json.damaged-") != std::string::npos);
}

}  // namespace
}  // namespace qv::test

// Saves the operating system refuses: the library is used by a probe running
// as an unprivileged user whose data folder is read-only to it, since the
// suite itself may run as root, for whom every write is allowed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "json/json.h"
#include "json/parse.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class CodexHistoryPermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!unprivileged_user()) {
      if (running_in_ci()) FAIL() << "the unprivileged user " << kUnprivilegedUser << " cannot be used";
      GTEST_SKIP() << "needs root to create and switch to the user " << kUnprivilegedUser;
    }
    fs::permissions(dir_.path(), fs::perms(0755));
    // The user's own data folder, which it may read but not write.
    fs::create_directory(data());
    const auto user = unprivileged_user();
    ASSERT_EQ(::chown(data().c_str(), user->first, user->second), 0);
    fs::permissions(data(), fs::perms(0555));
  }
  fs::path data() const { return dir_ / "data"; }
  fs::path file() const { return data() / "codex-history.json"; }
  void put(const std::string& text) {
    write_file(file(), text);
    fs::permissions(file(), fs::perms(0644));
  }
  Json probe(const std::string& mode) {
    const std::string output = run_unprivileged({QV_CODEX_HISTORY_PROBE, data().string(), mode});
    return json::parse(output);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
};

TEST_F(CodexHistoryPermissionTest, ARefusedSaveKeepsTheChangeInMemoryAndTheFileWhole) {
  const std::string text = "{\n  \"schemaVersion\": 2,\n  \"accounts\": {},\n  \"projects\": {}\n}";
  put(text);
  const Json report = probe("change");
  EXPECT_EQ(report["loaded"], true) << report;
  EXPECT_EQ(report["first"], "permission_denied") << report;
  EXPECT_EQ(report["second"], "permission_denied") << report;
  EXPECT_EQ(report["inMemory"], 2) << report;
  EXPECT_EQ(read_file(file()), text);
  EXPECT_EQ(names(), std::vector<std::string>{"codex-history.json"});
}

TEST_F(CodexHistoryPermissionTest, ARepairThatCannotBeSavedFailsTheLoad) {
  put("{}");
  const Json report = probe("load");
  EXPECT_EQ(report["loaded"], false) << report;
  EXPECT_EQ(report["error"], "permission_denied") << report;
  EXPECT_EQ(read_file(file()), "{}");
  EXPECT_EQ(names(), std::vector<std::string>{"codex-history.json"});
}

}  // namespace
}  // namespace qv::test

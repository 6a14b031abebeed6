// The agent's local tools where the operating system refuses access, seen by
// an unprivileged user: the tool runs in a probe process started with
// runuser, since the suite itself may run as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

constexpr const char* kCheckAccess = "Verifique se o usuário conectado tem permissão de acesso a este caminho.";

class ToolPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    ids_ = unprivileged_user();
    if (!ids_) {
      if (running_in_ci()) FAIL() << "the unprivileged user " << kUnprivilegedUser << " cannot be created";
      GTEST_SKIP() << "permission tests need root to create and switch to the user " << kUnprivilegedUser;
    }
    base_ = fs::canonical(dir_.path());
    fs::permissions(base_, fs::perms(0755));
    root_ = base_ / "work";
    fs::create_directory(root_);
    ASSERT_EQ(::chown(root_.c_str(), ids_->first, ids_->second), 0);
  }

  Json probe(const std::string& tool, const Json& arguments) {
    const std::string output = run_unprivileged({QV_CODEX_TOOLS_PROBE, root_.string(), tool, arguments.dump()});
    try {
      return json::parse(output);
    } catch (const std::exception&) {
      ADD_FAILURE() << "probe printed: " << output;
      return Json();
    }
  }
  static void expect_denied(const Json& answer, const fs::path& path) {
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "permission_denied");
    EXPECT_EQ(answer["error"]["message"], "Permissão negada ao acessar \"" + path.string() + "\".");
    EXPECT_EQ(answer["error"]["suggestion"], kCheckAccess);
  }

  TempDir dir_;
  std::optional<std::pair<uid_t, gid_t>> ids_;
  fs::path base_;
  fs::path root_;
};

TEST_F(ToolPermissions, RefusalsReachTheAgentInTheInterfacesWords) {
  // Owned by root, closed to the probe's user.
  const fs::path secret = root_ / "secret.txt";
  write_file(secret, "s");
  fs::permissions(secret, fs::perms(0600));
  const fs::path closed = root_ / "closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms(0700));
  // A folder the user may read but not change, holding a file it may read.
  const fs::path locked = root_ / "locked";
  fs::create_directory(locked);
  const fs::path readonly = locked / "readonly.txt";
  write_file(readonly, "keep");
  fs::permissions(readonly, fs::perms(0644));
  fs::permissions(locked, fs::perms(0555));

  expect_denied(probe("local_read_text", Json{{"path", "secret.txt"}}), secret);
  expect_denied(probe("local_list", Json{{"path", "closed"}}), closed);

  // A write the system refuses changes nothing, and a first write leaves no
  // file behind.
  const Json overwrite = probe("local_write_text", Json{{"path", "locked/readonly.txt"}, {"content", "new"}});
  ASSERT_TRUE(overwrite.contains("error")) << overwrite.dump();
  EXPECT_EQ(overwrite["error"]["kind"], "permission_denied");
  EXPECT_EQ(read_file(readonly), "keep");
  const Json create = probe("local_write_text", Json{{"path", "locked/new.txt"}, {"content", "x"}});
  ASSERT_TRUE(create.contains("error")) << create.dump();
  EXPECT_EQ(create["error"]["kind"], "permission_denied");
  EXPECT_FALSE(fs::exists(locked / "new.txt"));

  // What the user may reach still works.
  const Json written = probe("local_write_text", Json{{"path", "mine.txt"}, {"content", "ok"}});
  ASSERT_TRUE(written.contains("ok")) << written.dump();
  EXPECT_EQ(written["ok"]["created"], true);
  EXPECT_EQ(read_file(root_ / "mine.txt"), "ok");
}

}  // namespace
}  // namespace qv::test

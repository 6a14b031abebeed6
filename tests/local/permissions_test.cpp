// Access refused by the operating system, seen by an unprivileged user: the
// operations run in a probe process started with runuser, since the suite
// itself may run as root, for whom every access is allowed.
#include <sys/stat.h>
#include <unistd.h>

#include "json/decode.h"
#include "json/json.h"
#include "json/parse.h"
#include "local_fixture.h"
#include "support/services.h"
#include "support/unprivileged_user.h"
#include "text/digest.h"

namespace qv::test {
namespace {
namespace fs = std::filesystem;

class Permissions : public ::testing::Test {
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

  // A file or folder owned by root with the given mode.
  fs::path make(std::string_view relative, fs::perms mode, std::optional<std::string> content = std::string()) {
    const fs::path path = base_ / relative;
    fs::create_directories(path.parent_path());
    if (content) {
      write_file(path, *content);
    } else {
      fs::create_directory(path);
    }
    fs::permissions(path, mode);
    return path;
  }

  Json probe(const std::vector<std::string>& args) {
    std::vector<std::string> command{QV_LOCAL_PROBE, root_.string()};
    command.insert(command.end(), args.begin(), args.end());
    const std::string output = run_unprivileged(command);
    try {
      return json::parse_document(output).value;
    } catch (const std::exception&) {
      ADD_FAILURE() << "probe printed: " << output;
      return Json();
    }
  }

  static void expect_denied(const Json& answer, std::string_view text) {
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["kind"], "permission_denied");
    EXPECT_EQ(answer["error"]["message"], denied(text));
    EXPECT_EQ(answer["error"]["suggestion"], kCheckAccess);
  }

  TempDir dir_;
  std::optional<std::pair<uid_t, gid_t>> ids_;
  fs::path base_;
  fs::path root_;
};

TEST_F(Permissions, RefusedReadsAndListingsNameThePathAsGiven) {
  const fs::path closed = make("work/closed", fs::perms(0700), std::nullopt);
  const fs::path secret = make("work/secret.txt", fs::perms(0600), "s");
  expect_denied(probe({"list", closed.string()}), closed.string());
  expect_denied(probe({"read", secret.string()}), secret.string());

  // A folder that can be read but not entered lists its entries as refused.
  make("work/blind/entry", fs::perms(0644), "x");
  fs::permissions(base_ / "work/blind", fs::perms(0744));
  const Json listed = probe({"list", (root_ / "blind").string()});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["permissionDenied"], true);
  EXPECT_EQ(listed["ok"][0]["kind"], "file");
  EXPECT_TRUE(listed["ok"][0]["size"].is_null());
  EXPECT_TRUE(listed["ok"][0]["modifiedAt"].is_null());
}

TEST_F(Permissions, RefusedChangesLeaveTheDiskAsItWas) {
  const fs::path locked = make("work/locked", fs::perms(0755), std::nullopt);
  const fs::path file = make("work/locked/a.txt", fs::perms(0666), "old");
  expect_denied(probe({"write", file.string(), "new", text::sha256_hex("old")}), file.string());
  expect_denied(probe({"delete", file.string()}), file.string());
  expect_denied(probe({"rename", file.string(), "b.txt"}), file.string());
  expect_denied(probe({"create", locked.string(), "n.txt"}), (locked / "n.txt").string());
  expect_denied(probe({"mkdir", locked.string(), "n"}), (locked / "n").string());
  EXPECT_EQ(read_file(file), "old");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(locked)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
}

TEST_F(Permissions, AnImportThatFailsKeepsTheEntryItWouldReplace) {
  make("source/ok.txt", fs::perms(0644), "ok");
  make("source/unreadable.txt", fs::perms(0600), "no");
  make("work/source/keep.txt", fs::perms(0644), "keep");
  ASSERT_EQ(::chown((root_ / "source").c_str(), ids_->first, ids_->second), 0);
  ASSERT_EQ(::chown((root_ / "source/keep.txt").c_str(), ids_->first, ids_->second), 0);
  const Json answer = probe({"import", (base_ / "source").string(), root_.string(), "1"});
  expect_denied(answer, (root_ / "source/unreadable.txt").string());
  EXPECT_EQ(read_file(root_ / "source/keep.txt"), "keep");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"source"});
}

TEST_F(Permissions, PathSizesSkipWhatCannotBeRead) {
  make("work/tree/a", fs::perms(0644), "12345");
  make("work/tree/closed/b", fs::perms(0644), "123");
  fs::permissions(root_ / "tree/closed", fs::perms(0700));
  EXPECT_EQ(probe({"sizes", (root_ / "tree").string()})["ok"], Json::array({5}));
}

}  // namespace
}  // namespace qv::test

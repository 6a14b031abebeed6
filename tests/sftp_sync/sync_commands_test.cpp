// The preview and the apply through the dispatcher, moving files with the
// real tracked transfers in both directions.
#include <gtest/gtest.h>

#include <map>

#include "sync_fixture.h"

namespace qv {
namespace {

using test::Answer;

class SyncCommands : public test::SyncApp {
 protected:
  Json args(const std::string& direction) const {
    return Json{{"sessionId", session_}, {"localRoot", local_root_.string()}, {"remoteRoot", base_},
                {"direction", direction}};
  }
  Json preview(const std::string& direction) {
    const Answer answer = call("sftp_sync_preview", args(direction));
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value;
  }
  Answer apply(const std::string& direction, const Json& hash, const std::string& window = "main") {
    Json request = args(direction);
    request["expectedPlanHash"] = hash;
    return call("sftp_sync_apply", request, window);
  }
  // The phases of the transfer events of the window, by file name.
  std::map<std::string, std::vector<std::string>> phases(const std::string& window = "main") const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& event : host_.events()) {
      if (event.name != "sftp://transfer") continue;
      EXPECT_EQ(event.window, window);
      EXPECT_EQ(event.payload["sessionId"], session_);
      const std::string phase = event.payload["phase"];
      if (phase == "progress") continue;  // throttled, so their number varies
      out[event.payload["fileName"].get<std::string>()].push_back(phase);
    }
    return out;
  }
};

TEST_F(SyncCommands, UploadPreviewThenApply) {
  put_local("a.txt", "alpha");
  put_local("sub/deep/b.txt", "beta!");
  put_remote("only-remote.txt", "stay");
  const Json plan = preview("upload");
  EXPECT_EQ(plan["direction"], "upload");
  EXPECT_EQ(plan["entries"].size(), 2u);
  EXPECT_EQ(plan["totalBytes"], 10);
  EXPECT_EQ(plan["destinationOnlyFiles"], 1);

  const Answer applied = apply("upload", plan["planHash"]);
  ASSERT_TRUE(applied.ok) << applied.value.dump();
  EXPECT_EQ(applied.value.dump(), R"({"filesTransferred":2,"bytesTransferred":10})");
  EXPECT_EQ(local("a.txt"), "alpha");
  EXPECT_EQ(local("sub/deep/b.txt"), "beta!");
  EXPECT_EQ(local("only-remote.txt"), "stay");
  EXPECT_EQ(phases(), (std::map<std::string, std::vector<std::string>>{{"a.txt", {"queued", "completed"}},
                                                                       {"b.txt", {"queued", "completed"}}}));
  EXPECT_EQ(invalidated(), std::vector<std::string>{"perfil-1"});
  EXPECT_TRUE(preview("upload")["entries"].empty()) << "the destination is now in step";
}

TEST_F(SyncCommands, DownloadPreviewThenApply) {
  put_remote("d1/d2/f.txt", "far down");
  put_remote("g.txt", "new g");
  put_local("g.txt", "old");
  put_local("local-only.txt", "mine");
  // A link at a target's own place is replaced, never written through.
  const std::filesystem::path outside = local_dir_.path() / "outside.txt";
  test::write_file(outside, "outside");
  std::filesystem::create_symlink(outside, local_path("ln.txt"));
  put_remote("ln.txt", "linked");
  const Json plan = preview("download");
  EXPECT_EQ(plan["entries"][0]["relativePath"], "d1/d2/f.txt");
  EXPECT_EQ(plan["entries"][1]["action"], "update");

  const Answer applied = apply("download", plan["planHash"]);
  ASSERT_TRUE(applied.ok) << applied.value.dump();
  EXPECT_EQ(applied.value["filesTransferred"], 3);
  EXPECT_EQ(applied.value["bytesTransferred"], plan["totalBytes"]);
  EXPECT_EQ(test::read_file(local_path("d1/d2/f.txt")), "far down");
  EXPECT_EQ(test::read_file(local_path("g.txt")), "new g");
  EXPECT_EQ(test::read_file(local_path("local-only.txt")), "mine");
  EXPECT_EQ(test::read_file(outside), "outside");
  EXPECT_FALSE(std::filesystem::is_symlink(local_path("ln.txt")));
  EXPECT_EQ(test::read_file(local_path("ln.txt")), "linked");
  EXPECT_EQ(phases(), (std::map<std::string, std::vector<std::string>>{{"f.txt", {"queued", "completed"}},
                                                                       {"g.txt", {"queued", "completed"}},
                                                                       {"ln.txt", {"queued", "completed"}}}));
  EXPECT_EQ(invalidated(), std::vector<std::string>{"perfil-1"});
}

TEST_F(SyncCommands, AnEmptyPlanStillInvalidatesTheIndex) {
  for (const char* direction : {"upload", "download"}) {
    const Answer applied = apply(direction, preview(direction)["planHash"]);
    ASSERT_TRUE(applied.ok) << applied.value.dump();
    EXPECT_EQ(applied.value["filesTransferred"], 0);
  }
  EXPECT_EQ(invalidated(), (std::vector<std::string>{"perfil-1", "perfil-1"}));
}

TEST_F(SyncCommands, RefusedCalls) {
  put_local("a.txt", "alpha");
  const Json plan = preview("upload");

  const Answer sideways = call("sftp_sync_preview", args("sideways"));
  EXPECT_FALSE(sideways.ok);
  ASSERT_TRUE(sideways.value.is_string()) << "bad arguments are refused before the body runs";
  EXPECT_NE(sideways.value.get<std::string>().find("invalid args `direction` for command `sftp_sync_preview`"),
            std::string::npos);
  const Answer no_hash = call("sftp_sync_apply", args("upload"));
  EXPECT_TRUE(no_hash.value.is_string());

  const Answer other = apply("upload", plan["planHash"], "other");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value["kind"], "permission_denied");

  put_local("a.txt", "alpha, longer");
  const Answer stale = apply("upload", plan["planHash"]);
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["kind"], "file_changed");
  EXPECT_EQ(stale.value["suggestion"], nullptr);
  EXPECT_FALSE(exists("a.txt"));
  EXPECT_TRUE(phases().empty());
  EXPECT_TRUE(invalidated().empty());
}

}  // namespace
}  // namespace qv

// Tasks and tests on an SSH host: the test sshd's user runs cargo, Vitest
// and shell tasks in folders of its home made here; files are read over
// SFTP and processes run on exec channels with their streams apart.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "json/json.h"
#include "runner_fixture.h"
#include "ssh/connection.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "sshd_session.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class SshRuns : public test::RunnerFixture {
 protected:
  void SetUp() override {
    test::RunnerFixture::SetUp();
    QV_REQUIRE_SERVICE("QV_TEST_SSH_PORT");
    login_ = test::sshd_login();
    client_ = test::sshd_connection(login_);
    // With its SFTP channel, through which workspace files are read.
    SftpStartResult sftp = open_sftp_subsystem(*client_, std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    app_->state->get<SshSessionRegistry>()->sessions->write([&](auto& entries) {
      SshSessionEntry entry;
      entry.owner_window = "main";
      entry.profile_id = "profile-session";
      entry.client = client_;
      entry.sftp = sftp.client;
      entry.initial_path = sftp.initial_path;
      entries.insert_or_assign("session", std::move(entry));
      return 0;
    });
  }
  void TearDown() override {
    if (app_ && app_->state && app_->state->get<SshSessionRegistry>())
      close_window_ssh_sessions(*app_->state->get<SshSessionRegistry>(), {}, "main");
    if (client_) client_->disconnect();
    for (const auto& made : made_) std::filesystem::remove_all(made);
    test::RunnerFixture::TearDown();
  }

  static Json remote(const std::string& path) { return Json{{"kind", "ssh"}, {"sessionId", "session"}, {"path", path}}; }

  // A folder of the test user's home, filled by `fill`, owned by the user
  // and trusted.
  std::string remote_workspace(const std::string& name, const std::function<void(const std::filesystem::path&)>& fill) {
    const std::filesystem::path path =
        std::filesystem::path(login_.home) / ("runner-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    made_.push_back(path);
    fill(path);
    if (const passwd* user = ::getpwnam(login_.user.c_str())) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (!entry.is_symlink()) ::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
      }
      ::chown(path.c_str(), user->pw_uid, user->pw_gid);
    }
    ok("workspace_trust_grant", Json{{"descriptor", remote(path.string())}});
    return path.string();
  }

  Json when_done(const std::string& command, const std::string& path, const std::string& list, const std::string& key,
                 const Json& id) {
    Json last;
    EXPECT_TRUE(eventually(
        [&] {
          const Json held = ok(command, Json{{"descriptor", remote(path)}});
          for (const Json& entry : held[list]) {
            if (entry[key] == id) last = entry;
          }
          return !last.is_null() && last["status"] != "running";
        },
        180s))
        << last.dump();
    return last;
  }
  Json task_done(const std::string& path, const Json& run) {
    return when_done("task_snapshot", path, "runs", "runId", run["runId"]);
  }
  Json test_done(const std::string& path, const Json& operation) {
    return when_done("test_snapshot", path, "operations", "operationId", operation["operationId"]);
  }
  Json item_labelled(const std::string& path, const std::string& label) {
    const Json held = ok("test_snapshot", Json{{"descriptor", remote(path)}});
    for (const Json& item : held["items"]) {
      if (item["label"] == label) return item;
    }
    return nullptr;
  }

  test::SshdLogin login_;
  std::shared_ptr<SshConnection> client_;
  std::vector<std::filesystem::path> made_;
};

TEST_F(SshRuns, ShellTaskProblemsResolveOnTheServer) {
  const std::string path = remote_workspace("shell", [&](const std::filesystem::path& p) {
    write_tasks(p, Json::array({sh_task("problems", "echo 'src/a.c:3:4: error: bad'; echo 'src/b.c:1:1: warning: w' >&2; "
                                                    "echo '/etc/passwd:1:1: error: outside'; exit 2"),
                                task("npm-plain", "npm", Json::array({"--version"}))}));
  });
  const Json started = ok("task_start", Json{{"descriptor", remote(path)}, {"taskId", "problems"}});
  EXPECT_EQ(started["transport"], "ssh");
  const Json done = task_done(path, started);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["exitCode"], 2);
  std::map<std::string, Json> by_text;
  for (const Json& line : done["output"]) by_text[line["text"]] = line;
  EXPECT_EQ(by_text["src/a.c:3:4: error: bad"]["path"], path + "/src/a.c");
  EXPECT_EQ(by_text["src/a.c:3:4: error: bad"]["stream"], "stdout");
  EXPECT_EQ(by_text["src/b.c:1:1: warning: w"]["stream"], "stderr");
  EXPECT_EQ(by_text["src/b.c:1:1: warning: w"]["severity"], "warning");
  EXPECT_EQ(by_text["/etc/passwd:1:1: error: outside"]["path"], nullptr);
  // npm stays "npm" on the server.
  EXPECT_EQ(task_done(path, ok("task_start", Json{{"descriptor", remote(path)}, {"taskId", "npm-plain"}}))["status"],
            "succeeded");
}

TEST_F(SshRuns, CargoTasksAndTestsOnTheServer) {
  QV_REQUIRE_TOOL(test::kCargo);
  const std::string path = remote_workspace("cargo", [&](const std::filesystem::path& p) {
    write_crate(p, "remote_crate",
                {{"adds", "assert_eq!(add(1, 2), 3);"},
                 {"waits", "if std::env::var(\"QV_NEVER\").is_err() { std::thread::sleep(std::time::Duration::from_secs(300)); }"}});
  });
  EXPECT_EQ(task_done(path, ok("task_start", Json{{"descriptor", remote(path)}, {"taskId", "cargo:check"}}))["status"],
            "succeeded");
  const Json discovery = ok("test_discover", Json{{"descriptor", remote(path)}, {"adapterId", "cargo"}});
  EXPECT_EQ(discovery["transport"], "ssh");
  ASSERT_EQ(test_done(path, discovery)["status"], "succeeded");
  const Json adds = item_labelled(path, "tests::adds");
  ASSERT_FALSE(adds.is_null());
  EXPECT_EQ(test_done(path, ok("test_run", Json{{"descriptor", remote(path)}, {"adapterId", "cargo"},
                                                {"itemId", adds["id"]}}))["status"],
            "succeeded");
  EXPECT_EQ(item_labelled(path, "tests::adds")["status"], "passed");

  const Json waits = ok("test_run", Json{{"descriptor", remote(path)}, {"adapterId", "cargo"},
                                         {"itemId", item_labelled(path, "tests::waits")["id"]}});
  ASSERT_TRUE(eventually(
      [&] {
        const Json held = ok("test_snapshot", Json{{"descriptor", remote(path)}});
        for (const Json& op : held["operations"]) {
          if (op["operationId"] != waits["operationId"]) continue;
          for (const Json& line : op["output"]) {
            if (line["text"].get<std::string>().find("running 1 test") != std::string::npos) return true;
          }
        }
        return false;
      },
      180s));
  EXPECT_TRUE(ok("test_stop", Json{{"operationId", waits["operationId"]}}).get<bool>());
  EXPECT_EQ(test_done(path, waits)["status"], "canceled");
  // The test binary went with the remote process group.
  EXPECT_TRUE(eventually([&] { return processes() == 0; }, 20s));
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          std::error_code error;
          const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", error);
          if (!error && cwd.string() == path) return false;
        }
        return true;
      },
      20s));
}

TEST_F(SshRuns, VitestNamesReachTheServerAsOneArgument) {
  QV_REQUIRE_TOOL(test::kVitestModules);
  const std::string tricky = "it's \"quoted\" $(touch pwned) `touch pwned2` ; rm -rf x | (a+b) [c]*";
  const std::string path = remote_workspace("vitest", [&](const std::filesystem::path& p) {
    write_file(p / "package.json",
               R"({"name":"w","private":true,"scripts":{"test":"vitest run"},"devDependencies":{"vitest":"3.2.7"}})");
    link_vitest(p);
    std::string name = Json(tricky).dump();
    write_file(p / "src" / "names.test.ts",
               "import { test, expect } from 'vitest'\n"
               "test(" + name + ", () => { expect(1).toBe(1) })\n"
               "test(" + name.substr(0, name.size() - 1) + " and more\", () => { expect(1).toBe(2) })\n"
               "test('line\\nbreak', () => { expect(1).toBe(1) })\n");
  });
  const Json listed = test_done(path, ok("test_discover", Json{{"descriptor", remote(path)}, {"adapterId", "vitest"}}));
  ASSERT_EQ(listed["status"], "succeeded") << listed.dump();
  const Json item = item_labelled(path, tricky);
  ASSERT_FALSE(item.is_null());
  EXPECT_EQ(item["path"], path + "/src/names.test.ts");
  const Json one = test_done(path, ok("test_run", Json{{"descriptor", remote(path)}, {"adapterId", "vitest"},
                                                      {"itemId", item["id"]}}));
  // Only the test of that exact name ran (the longer one would fail).
  EXPECT_EQ(one["status"], "succeeded");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path) / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path) / "pwned2"));
  // A name with a line break is refused before anything starts.
  const Json broken = item_labelled(path, "line\nbreak");
  ASSERT_FALSE(broken.is_null());
  EXPECT_EQ(error("test_run", Json{{"descriptor", remote(path)}, {"adapterId", "vitest"}, {"itemId", broken["id"]}})["message"],
            "Os argumentos do processo de desenvolvimento excedem os limites permitidos.");
  EXPECT_EQ(item_labelled(path, "line\nbreak")["status"], "not_run");
}

}  // namespace
}  // namespace qv

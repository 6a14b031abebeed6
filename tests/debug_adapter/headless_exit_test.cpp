// quorvalent-headless at the end of its input while an adapter still runs:
// the tool closes its windows, the session they started stops, and the tool
// exits instead of waiting on the adapter for good.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "json/parse.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

TEST(DebugHeadless, EndOfInputStopsARunningSessionAndExits) {
  test::TempDir dir;
  const std::filesystem::path bin = dir / "bin";
  const std::filesystem::path workspace = dir / "ws";
  const test::ScriptedPeer fake = test::fake_debug_adapter(QV_DAP_FAKE_ADAPTER);
  std::filesystem::create_directories(workspace / ".quorvalent");
  fake.install(bin, "codelldb");
  test::write_file(workspace / "prog.py", "print('hi')\n");
  // The adapter stops the program and then waits: it never ends on its own.
  fake.write_script_text(workspace, R"({"stop":{}})");
  test::write_file(workspace / ".quorvalent" / "launch.json",
                   R"({"schemaVersion":1,"configurations":[)"
                   R"({"id":"fake","name":"Fake","adapterId":"codelldb","program":"prog.py"}]})");
  const std::string descriptor = fmt::format(R"({{"kind":"local","path":"{}"}})", workspace.string());

  // One run per request: the tool answers its lines concurrently, and the
  // trust decision is kept in the data folder for the second run.
  const auto run = [&](const std::string& request, int& status) {
    test::write_file(dir / "input.jsonl", request + "\n");
    // A hang is the fault under test: `timeout` turns it into exit status 137.
    const std::string command =
        fmt::format("PATH={} timeout -s KILL 60 {} --data-dir {} < {} 2>/dev/null",
                    test::search_path({bin.string(), "/usr/bin", "/bin"}),
                    QV_HEADLESS_BINARY, (dir / "data").string(), (dir / "input.jsonl").string());
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe == nullptr) return output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int wait_status = pclose(pipe);
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return output;
  };
  int status = -1;
  const std::string trusted = run(
      fmt::format(R"({{"id":1,"command":"workspace_trust_grant","args":{{"descriptor":{}}}}})", descriptor), status);
  ASSERT_EQ(status, 0) << trusted;
  const std::string output = run(
      fmt::format(R"({{"id":2,"command":"debug_start","args":{{"descriptor":{},"configurationId":"fake"}}}})",
                  descriptor),
      status);
  EXPECT_EQ(status, 0) << output;

  Json started;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    Json value = json::parse(line);
    if (value.value("id", Json()) == Json(2)) started = std::move(value);
  }
  ASSERT_TRUE(started.contains("ok")) << output;
  // The start answers as soon as the adapter is ready; the program may
  // already run or be stopped by then, but the session has not ended.
  const std::string started_status = started["ok"]["status"].get<std::string>();
  EXPECT_NE(started_status, "terminated");
  EXPECT_NE(started_status, "error");
  // The adapter's group was killed and reaped before the tool exited. (The
  // session's last snapshot may not be written: the tool ends with its
  // windows.) The bracket keeps pgrep from matching the shell running it.
  const std::string adapter = (bin / "codelldb").string();
  const std::string check = "pgrep -f '[" + adapter.substr(0, 1) + "]" + adapter.substr(1) + "' >/dev/null";
  EXPECT_NE(std::system(check.c_str()), 0) << "the adapter still runs";
}

}  // namespace
}  // namespace qv

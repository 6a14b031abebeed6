// quorvalent-headless at the end of its input while an adapter still runs:
// the tool closes its windows, the session they started stops, and the tool
// exits instead of waiting on the adapter for good.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "json/parse.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

TEST(DebugHeadless, EndOfInputStopsARunningSessionAndExits) {
  test::TempDir dir;
  const std::filesystem::path bin = dir / "bin";
  const std::filesystem::path workspace = dir / "ws";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(workspace / ".quorvalent");
  std::filesystem::create_symlink(QV_DAP_FAKE_ADAPTER, bin / "codelldb");
  test::write_file(workspace / "prog.py", "print('hi')\n");
  // The adapter stops the program and then waits: it never ends on its own.
  test::write_file(workspace / ".dap-fake.json", R"({"stop":{}})");
  test::write_file(workspace / ".quorvalent" / "launch.json",
                   R"({"schemaVersion":1,"configurations":[)"
                   R"({"id":"fake","name":"Fake","adapterId":"codelldb","program":"prog.py"}]})");
  const std::string descriptor = fmt::format(R"({{"kind":"local","path":"{}"}})", workspace.string());
  test::write_file(dir / "input.jsonl",
                   fmt::format("{{\"id\":1,\"command\":\"workspace_trust_grant\",\"args\":{{\"descriptor\":{0}}}}}\n"
                               "{{\"id\":2,\"command\":\"debug_start\",\"args\":{{\"descriptor\":{0},"
                               "\"configurationId\":\"fake\"}}}}\n",
                               descriptor));

  // A hang is the fault under test: `timeout` turns it into exit status 124.
  const std::string command =
      fmt::format("PATH={}:/usr/bin:/bin timeout -s KILL 60 {} --data-dir {} < {} 2>/dev/null", bin.string(),
                  QV_HEADLESS_BINARY, (dir / "data").string(), (dir / "input.jsonl").string());
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::istringstream lines(output);
  std::string line;
  std::string started_status;
  std::string last_status;
  while (std::getline(lines, line)) {
    const Json value = json::parse(line);
    if (value.value("id", Json()) == Json(2)) started_status = value["ok"]["status"].get<std::string>();
    if (value.value("event", "") == "debug://snapshot" && !value["payload"]["sessions"].empty()) {
      last_status = value["payload"]["sessions"][0]["status"].get<std::string>();
    }
  }
  EXPECT_EQ(started_status, "starting");
  EXPECT_EQ(last_status, "terminated");
}

}  // namespace
}  // namespace qv

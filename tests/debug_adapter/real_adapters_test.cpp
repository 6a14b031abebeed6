// Real adapters through the commands: Debian's debugpy on a small Python
// program (breakpoints, a stop in a second thread, the stack kept to the
// workspace, nested and large variables, stepping, output, the end).
// Without the adapter installed the test skips, and fails under CI=true.
#include <gtest/gtest.h>

#include "dap_fixture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = R"(import threading


def work(items):
    nested = {"a": {"b": 1}}
    big = list(range(1500))
    total = sum(items) + len(big) + len(nested)
    return total


def main():
    print("start")
    worker = threading.Thread(target=work, args=([1, 2, 3],))
    worker.start()
    worker.join()
    x = 1
    x += 1
    print("end", x)


main()
)";

bool have_debugpy() { return std::system("/usr/bin/python -c 'import debugpy' >/dev/null 2>&1") == 0; }

class RealAdapters : public test::DapFixture {
 protected:
  void SetUp() override {
    DapFixture::SetUp();
    override_wait("debug.ready", 60s);
  }

  std::string toggle(const std::filesystem::path& path, std::uint32_t line, bool enabled = true) {
    ok("debug_toggle_breakpoint",
       Json{{"descriptor", local(path)}, {"path", (path / "prog.py").string()}, {"line", line}, {"enabled", enabled}});
    return (path / "prog.py").string();
  }

  const Json* variable(const Json& session, const std::string& name,
                       std::optional<std::int64_t> parent = std::nullopt) {
    for (const Json& v : session["variables"]) {
      if (v["name"] == name && (!parent || v["parentReference"] == *parent)) return &v;
    }
    return nullptr;
  }
};

TEST_F(RealAdapters, DebugpyStopsSteppsAndShowsTheWorkspaceStack) {
  if (!have_debugpy()) {
    if (test::running_in_ci()) FAIL() << "python3-debugpy is not installed";
    GTEST_SKIP() << "python3-debugpy is not installed";
  }
  const auto path = folder("py");
  write_file(path / "prog.py", kProgram);
  write_launch(path, Json::array({configuration("py", "Python", "debugpy")}));
  trust_local(path);
  const std::string program = toggle(path, 7);
  const Json started = start_session(path, "py");
  const std::string id = started["sessionId"];

  Json stop = session_when(path, [&](const Json& s) {
    return s["status"] == "paused" && !s["stackFrames"].empty() && variable(s, "big") != nullptr;
  });
  EXPECT_EQ(stop["stoppedReason"], "breakpoint");
  EXPECT_EQ(stop["stackFrames"][0]["name"], "work");
  EXPECT_EQ(stop["stackFrames"][0]["line"], 7);
  // The thread's own frames in threading.py are outside the workspace.
  for (const Json& frame : stop["stackFrames"]) EXPECT_EQ(frame["path"], program);
  ASSERT_NE(variable(stop, "items"), nullptr);
  EXPECT_EQ(variable(stop, "items")->at("value"), "[1, 2, 3]");

  // Nested, then a list larger than a page: the session holds 1,000 at most.
  ok("debug_load_variables",
     Json{{"sessionId", id}, {"variablesReference", variable(stop, "nested")->at("variablesReference")}});
  stop = session_when(path, [&](const Json& s) { return variable(s, "'a'") != nullptr; });
  // A list longer than a page: debugpy shows its first items and its length.
  const std::int64_t big = variable(stop, "big")->at("variablesReference");
  ok("debug_load_variables", Json{{"sessionId", id}, {"variablesReference", big}});
  stop = session_when(path, [&](const Json& s) { return variable(s, "len()", big) != nullptr; });
  EXPECT_EQ(variable(stop, "len()", big)->at("value"), "1500");
  EXPECT_LE(stop["variables"].size(), 1000u);

  toggle(path, 7, false);
  toggle(path, 17);
  ok("debug_action", Json{{"sessionId", id}, {"action", "continue"}});
  stop = session_when(path, [&](const Json& s) {
    return s["status"] == "paused" && !s["stackFrames"].empty() && s["stackFrames"][0]["line"] == 17;
  });
  EXPECT_EQ(stop["stackFrames"][0]["name"], "main");
  ok("debug_action", Json{{"sessionId", id}, {"action", "next"}});
  stop = session_when(path, [&](const Json& s) {
    return s["status"] == "paused" && !s["stackFrames"].empty() && s["stackFrames"][0]["line"] == 18 &&
           variable(s, "x") != nullptr;
  });
  ASSERT_NE(variable(stop, "x"), nullptr);
  EXPECT_EQ(variable(stop, "x")->at("value"), "2");

  ok("debug_action", Json{{"sessionId", id}, {"action", "continue"}});
  const Json ended =
      session_when(path, [](const Json& s) { return s["status"] == "terminated" || s["status"] == "error"; });
  std::string said;
  for (const Json& entry : ended["output"]) said += entry["text"].get<std::string>();
  EXPECT_NE(said.find("start"), std::string::npos) << said;
  EXPECT_NE(said.find("end 2"), std::string::npos) << said;
  // debugpy waits for its client after the program's end; the stop ends it.
  EXPECT_TRUE(ok("debug_stop", Json{{"sessionId", id}}));
  EXPECT_TRUE(eventually([&] { return processes() == 0; }, 30s));
}

constexpr const char* kCProgram = R"(#include <stdio.h>

static int add(int a, int b) {
  int sum = a + b;
  return sum;
}

int main(void) {
  int total = add(2, 3);
  printf("total %d\n", total);
  return 0;
}
)";

// CodeLLDB has no Debian package: lldb-14's lldb-vscode speaks the same
// protocol and stands in for it under the name the catalogue starts.
TEST_F(RealAdapters, LldbVscodeAsCodelldbStopsInACProgram) {
  const std::filesystem::path lldb = "/usr/bin/lldb-vscode-14";
  if (!std::filesystem::exists(lldb) || std::system("command -v gcc >/dev/null 2>&1") != 0) {
    if (test::running_in_ci()) FAIL() << "lldb-14 or gcc is not installed";
    GTEST_SKIP() << "lldb-14 or gcc is not installed";
  }
  std::filesystem::remove(bin_ / "codelldb");
  std::filesystem::create_symlink(lldb, bin_ / "codelldb");
  const auto path = folder("c");
  write_file(path / "main.c", kCProgram);
  ASSERT_EQ(
      std::system(("gcc -g -O0 -o '" + (path / "prog").string() + "' '" + (path / "main.c").string() + "'").c_str()),
      0);
  write_launch(path, Json::array({configuration("c", "C", "codelldb", "prog")}));
  trust_local(path);
  ok("debug_toggle_breakpoint",
     Json{{"descriptor", local(path)}, {"path", (path / "main.c").string()}, {"line", 4}, {"enabled", true}});
  const std::string id = start_session(path, "c")["sessionId"];
  const Json stop = session_when(path, [&](const Json& s) {
    return s["status"] == "paused" && !s["stackFrames"].empty() && variable(s, "b") != nullptr;
  });
  EXPECT_EQ(stop["stackFrames"][0]["name"].get<std::string>().find("add"), 0u) << stop["stackFrames"].dump();
  EXPECT_EQ(stop["stackFrames"][0]["line"], 4);
  // The C library's frames are not the workspace's.
  for (const Json& frame : stop["stackFrames"]) {
    if (!frame["path"].is_null()) {
      EXPECT_EQ(frame["path"], (path / "main.c").string());
    }
  }
  EXPECT_EQ(variable(stop, "b")->at("value"), "3");
  EXPECT_TRUE(ok("debug_stop", Json{{"sessionId", id}}));
  EXPECT_TRUE(eventually([&] { return processes() == 0; }, 30s));
}

}  // namespace
}  // namespace qv

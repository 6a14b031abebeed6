// Workspace markers in SSH terminal output, and the script that defines them.
#include <gtest/gtest.h>

#include <vector>

#include "json/json.h"
#include "process_supervisor/launch.h"
#include "runtime/process.h"
#include "support/temp_dir.h"
#include "terminals/ssh_terminal_output.h"
#include "text/base64.h"

namespace qv {
namespace {

constexpr std::string_view kToken = "3f1c2a4e-5b6d-4c7e-8f90-a1b2c3d4e5f6";

std::string marker(std::string_view token, std::string_view path) {
  return "\x1b]63333;" + std::string(token) + ";" + text::base64_encode(path) + "\x07";
}

TEST(WorkspaceMarkerScan, CompleteMarkersInOneFlush) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
    std::optional<std::string> path;
  } cases[] = {
      {"valid marker between text", "ls\r\n" + marker(kToken, "/srv/app") + "$ ", "ls\r\n$ ", "/srv/app"},
      {"another channel's token", "a" + marker("other-token", "/srv/app") + "b", "ab", std::nullopt},
      {"last valid marker wins", marker(kToken, "/one") + marker(kToken, "/two"), "", "/two"},
      {"path with a line feed", "x" + marker(kToken, "/a\nb"), "x", std::nullopt},
      {"empty path part", "x\x1b]63333;" + std::string(kToken) + ";\x07y", "xy", std::nullopt},
      {"empty token part", "x\x1b]63333;;" + text::base64_encode("/a") + "\x07", "x", std::nullopt},
      {"base64 without padding", "\x1b]63333;" + std::string(kToken) + ";L2E\x07z", "z", std::nullopt},
      {"string terminator is not an end", "\x1b]63333;" + std::string(kToken) + ";L2E=\x1b\\", "", std::nullopt},
      {"no marker at all", "plain text", "plain text", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string carry;
    const MarkerScan scan = scan_workspace_marker(carry, c.text, kToken);
    EXPECT_EQ(scan.text, c.shown) << c.name;
    EXPECT_EQ(scan.path, c.path) << c.name;
  }
}

TEST(WorkspaceMarkerScan, MarkerSplitAcrossFlushes) {
  const std::string whole = marker(kToken, "/srv/app");
  std::string carry;
  MarkerScan first = scan_workspace_marker(carry, "before" + whole.substr(0, 20), kToken);
  EXPECT_EQ(first.text, "before");
  EXPECT_FALSE(first.path);
  MarkerScan second = scan_workspace_marker(carry, whole.substr(20) + "after", kToken);
  EXPECT_EQ(second.text, "after");
  EXPECT_EQ(second.path, "/srv/app");
  EXPECT_TRUE(carry.empty());

  // An introducer cut in two is plain text, and so is what completes it.
  std::string cut_carry;
  EXPECT_EQ(scan_workspace_marker(cut_carry, "x\x1b]633", kToken).text, "x\x1b]633");
  const MarkerScan rest = scan_workspace_marker(cut_carry, whole.substr(6), kToken);
  EXPECT_FALSE(rest.path);
  EXPECT_EQ(rest.text, whole.substr(6));
}

TEST(WorkspaceMarkerScan, BoundsOfCarryAndPath) {
  // A flush above 8192 bytes passes through unscanned, marker included.
  std::string carry;
  const std::string big = std::string(9000, 'x') + marker(kToken, "/a");
  EXPECT_EQ(scan_workspace_marker(carry, big, kToken).text, big);

  // A marker that never ends is shown once the carry grows past the bound.
  std::string open_carry;
  const std::string open_marker = "\x1b]63333;" + std::string(kToken) + ";";
  EXPECT_EQ(scan_workspace_marker(open_carry, open_marker, kToken).text, "");
  const std::string filler(8200, 'y');
  EXPECT_EQ(scan_workspace_marker(open_carry, filler, kToken).text, open_marker + filler);

  // 4096 base64 characters pass, 4097 do not.
  const std::string long_path = "/" + std::string(3071, 'p');
  ASSERT_EQ(text::base64_encode(long_path).size(), 4096u);
  std::string c1;
  EXPECT_EQ(scan_workspace_marker(c1, marker(kToken, long_path), kToken).path, long_path);
  std::string c2;
  const std::string too_long = "\x1b]63333;" + std::string(kToken) + ";" + text::base64_encode(long_path) + "A\x07";
  EXPECT_FALSE(scan_workspace_marker(c2, too_long, kToken).path);
}

TEST(WorkspaceMarkerOutput, OpenWorkspaceComesBeforeTheText) {
  std::vector<std::pair<std::string, Json>> sent;
  const TerminalEventSink sink = [&](std::string_view window, std::string_view event, const Json& payload) {
    EXPECT_EQ(window, "main");
    sent.emplace_back(std::string(event), payload);
  };
  const SshTerminalOutputContext context{"main", "s1", "c1", "p1", std::string(kToken)};
  std::string carry;
  std::string pending = "ls\n" + marker(kToken, "/srv/é") + "$ \xff";
  emit_ssh_terminal_output(pending, carry, sink, context);
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "ssh://open-workspace");
  EXPECT_EQ(sent[0].second.dump(),
            Json({{"sessionId", "s1"}, {"channelId", "c1"}, {"profileId", "p1"}, {"path", "/srv/é"}}).dump());
  EXPECT_EQ(sent[1].first, "ssh://data");
  EXPECT_EQ(sent[1].second["chunk"], "ls\n$ \xef\xbf\xbd");

  sent.clear();
  std::string empty;
  emit_ssh_terminal_output(empty, carry, sink, context);
  EXPECT_TRUE(sent.empty());

  // What is held back as a possible marker is shown at the channel's end.
  std::string partial = "\x1b]63333;abc";
  emit_ssh_terminal_output(partial, carry, sink, context);
  EXPECT_TRUE(sent.empty());
  flush_ssh_terminal_carry(carry, sink, context);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second["chunk"], "\x1b]63333;abc");
}

TEST(WorkspaceMarkerScript, RunsInARealShellAndPrintsTheMarker) {
  test::TempDir dir;
  const auto folder = dir.path() / "it's $(touch pwned)";
  std::filesystem::create_directories(folder / "sub");
  const std::string script = build_workspace_marker_script(folder.string(), kToken);
  EXPECT_EQ(script.back(), '\n');
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 1);
  EXPECT_NE(script.find("'\\''"), std::string::npos);

  // The script, then the function called on a sub-folder and on a missing one.
  ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {"-c", script + "quorvalent sub; quorvalent missing; echo rc=$?"};
  spec.cwd = dir.path();
  SpawnResult<ProcessOutput> run = run_and_capture(spec, std::chrono::seconds(10));
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  EXPECT_NE(run->stderr_bytes.find("quorvalent: pasta nao encontrada: missing"), std::string::npos);
  EXPECT_NE(run->stdout_bytes.find("rc=1"), std::string::npos);
  std::string carry;
  const MarkerScan scan = scan_workspace_marker(carry, run->stdout_bytes, kToken);
  EXPECT_EQ(scan.path, std::filesystem::canonical(folder / "sub").string());
}

}  // namespace
}  // namespace qv

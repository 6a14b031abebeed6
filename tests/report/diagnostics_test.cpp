// Resource and support diagnostics: a real tree of busy and idle children,
// and the log excerpt read from a folder of log files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <thread>

#include "json/json.h"
#include "json/write.h"
#include "report/resources.h"
#include "report/support.h"
#include "runtime/process.h"
#include "runtime/waits.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// This process with a busy child, an idle one and an idle grandchild, and a
// child whose executable is named like the window host's browser.
struct ProcessTree {
  explicit ProcessTree(const std::filesystem::path& dir) {
    const auto browser = dir / "Chromium";
    std::filesystem::copy_file("/bin/sleep", browser);
    busy.emplace(Process::spawn({"/bin/sh", {"-c", "while :; do :; done"}}).value());
    idle.emplace(Process::spawn({"/bin/sh", {"-c", "/bin/sleep 60 & wait"}}).value());
    webview.emplace(Process::spawn({browser.string(), {"60"}}).value());
  }
  std::optional<Process> busy;
  std::optional<Process> idle;
  std::optional<Process> webview;
};

TEST(ResourceDiagnostics, CountsTheFamilyAndMeasuresItsProcessorShare) {
  test::TempDir dir;
  ProcessTree tree(dir.path());
  CpuSampleStore samples;
  // The shells start their children asynchronously: wait for the grandchild.
  ResourceUsage first;
  for (int i = 0; i < 200; ++i) {
    first = measure_process_resources(samples);
    if (first.process_count >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(first.available);
  EXPECT_GE(first.process_count, 5u);
  EXPECT_EQ(first.measured_process_count, first.process_count);
  EXPECT_TRUE(first.complete);
  EXPECT_GT(first.native_working_set_bytes, 0u);
  EXPECT_GT(first.native_private_bytes, 0u);
  EXPECT_GT(first.working_set_bytes, first.native_working_set_bytes);
  EXPECT_GE(first.private_bytes, first.native_private_bytes);
  EXPECT_EQ(first.webview_process_count, 1u);
  EXPECT_GT(first.webview_working_set_bytes, 0u);
  EXPECT_LT(first.webview_working_set_bytes, first.working_set_bytes);

  // Too soon after the previous sample: no share yet. (The interval is
  // lengthened so that a slow measurement cannot outlast it.)
  override_wait(kCpuSampleMinInterval.name, std::chrono::minutes(10));
  const ResourceUsage soon = measure_process_resources(samples);
  override_wait(kCpuSampleMinInterval.name, std::nullopt);
  EXPECT_FALSE(soon.cpu_percent);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ResourceUsage later = measure_process_resources(samples);
  ASSERT_TRUE(later.cpu_percent);
  // One busy process keeps at least part of one processor of all busy.
  const double one_processor = 100.0 / static_cast<double>(std::thread::hardware_concurrency());
  EXPECT_GT(*later.cpu_percent, one_processor * 0.2);
  EXPECT_LE(*later.cpu_percent, 100.0);

  // A process leaving the family makes the next share unknown.
  tree.webview->kill_group(SIGKILL);
  tree.webview->wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const ResourceUsage changed = measure_process_resources(samples);
  EXPECT_FALSE(changed.cpu_percent);
  EXPECT_EQ(changed.webview_process_count, 0u);
}

TEST(ResourceDiagnostics, AProcessWithoutFiguresIsUnavailable) {
  CpuSampleStore samples;
  // No such process: nothing measured, the record says so.
  const ResourceUsage usage = measure_process_resources(samples, 0x3ffffff0);
  EXPECT_FALSE(usage.available);
  EXPECT_FALSE(usage.cpu_percent);
  EXPECT_EQ(resource_usage_json(usage).dump(),
            R"({"available":false,"complete":false,"processCount":0,"measuredProcessCount":0,)"
            R"("webviewProcessCount":0,"cpuPercent":null,"workingSetBytes":0,"privateBytes":0,)"
            R"("nativeWorkingSetBytes":0,"nativePrivateBytes":0,"webviewWorkingSetBytes":0,"webviewPrivateBytes":0})");
  EXPECT_FALSE(measure_process("x", 0x3ffffff0));
}

void write_log(const std::filesystem::path& path, std::string_view text, std::time_t mtime) {
  test::write_file(path, text);
  const struct utimbuf times { mtime, mtime };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(LogExcerpt, NewestLogTailRedacted) {
  test::TempDir dir;
  const auto logs = dir / "logs";
  EXPECT_FALSE(read_log_excerpt(logs));
  std::filesystem::create_directories(logs);
  EXPECT_FALSE(read_log_excerpt(logs));
  write_log(logs / "app.LOG", "capitals", 3000);
  write_log(logs / ".log", "whole name", 3000);
  write_log(logs / "notes.txt", "other", 3000);
  EXPECT_FALSE(read_log_excerpt(logs));

  write_log(logs / "old.log", "old", 1000);
  write_log(logs / "new.log", "line 1\r\nline 2 password=hunter2\n", 2000);
  EXPECT_EQ(read_log_excerpt(logs), "line 1\nline 2 password=[REDACTED]");

  write_log(logs / "new.log", " \n\t\n\n", 2000);
  EXPECT_FALSE(read_log_excerpt(logs));

  std::string many;
  for (int i = 1; i <= 200; ++i) many += "line " + std::to_string(i) + "\n";
  write_log(logs / "new.log", many, 2000);
  std::string expected;
  for (int i = 81; i <= 200; ++i) expected += (i == 81 ? "" : "\n") + ("line " + std::to_string(i));
  EXPECT_EQ(read_log_excerpt(logs), expected);

  // Only the last 16,384 bytes: a cut character shows as a replacement.
  write_log(logs / "new.log", std::string(40'000 - 16'385, 'a') + "é" + std::string(16'383, 'b'), 2000);
  const auto tail = read_log_excerpt(logs);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "\xEF\xBF\xBD" + std::string(16'383, 'b'));
}

TEST(SupportDiagnostics, SnapshotKeysInOrderWithoutAgentConnection) {
  ResourceUsage usage;
  usage.available = true;
  usage.cpu_percent = 12.5;
  const std::string not_started =
      R"({"alive":false,"startedAt":null,"requestCount":0,"requestFailures":0,"requestTimeouts":0,)"
      R"("pendingRequests":0,"pendingApprovals":0,"activeTurns":0})";
  const Json snapshot = support_diagnostics_json(1700000000, "1.0.25", std::nullopt, Json::parse(not_started), usage);
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "appVersion", "mode", "operatingSystem", "architecture",
                                            "logExcerpt", "codex", "resources"}));
  EXPECT_EQ(snapshot["generatedAt"], 1700000000);
  EXPECT_EQ(snapshot["operatingSystem"], "linux");
  EXPECT_TRUE(snapshot["logExcerpt"].is_null());
  EXPECT_EQ(snapshot["codex"].dump(), not_started);
  EXPECT_EQ(snapshot["resources"]["cpuPercent"], 12.5);

  // Byte for byte, with an excerpt; the build's own mode and machine aside.
  const Json with_log = support_diagnostics_json(-1, "1.0.25", std::string("a\n\"b\""), Json(nullptr), usage);
  EXPECT_EQ(json::write_compact(with_log),
            R"({"generatedAt":-1,"appVersion":"1.0.25","mode":)" + json::write_compact(with_log["mode"]) +
                R"(,"operatingSystem":"linux","architecture":)" + json::write_compact(with_log["architecture"]) +
                R"(,"logExcerpt":"a\n\"b\"","codex":null,"resources":)" +
                json::write_compact(resource_usage_json(usage)) + "}");
}

}  // namespace
}  // namespace qv

// The headless tool end to end: JSON lines in, JSON lines out.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "json/parse.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

struct HeadlessRun {
  int exit_code = -1;
  std::vector<Json> lines;
  // Answers by request id (its compact JSON text), events in order.
  std::map<std::string, Json> answers;
  std::vector<Json> events;
};

HeadlessRun run_headless(const std::string& input) {
  test::TempDir dir;
  test::write_file(dir / "input.jsonl", input);
  const std::string command = fmt::format("{} --data-dir {} < {} 2>/dev/null", QV_HEADLESS_BINARY,
                                          (dir / "data").string(), (dir / "input.jsonl").string());
  HeadlessRun run;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    Json value = json::parse(line);
    if (value.contains("event")) {
      run.events.push_back(value);
    } else {
      run.answers[value["id"].dump()] = value;
    }
    run.lines.push_back(std::move(value));
  }
  return run;
}

TEST(Headless, AnswersEveryLineAndExitsCleanly) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const HeadlessRun run = run_headless(
      "{\"id\":1,\"command\":\"app_runtime_info\",\"args\":{}}\n"
      "{\"id\":\"two\",\"command\":\"window_bootstrap\"}\n"
      "not json\n"
      "[1,2]\n"
      "{\"id\":3,\"command\":\"Window_bootstrap\"}\n"
      "{\"id\":4,\"command\":\"write_system_clipboard_text\",\"args\":{\"text\":\"copiado\"}}\n"
      "{\"id\":5,\"command\":\"write_system_clipboard_text\",\"args\":\"text\"}\n" +
      deep + "\n" +
      "{\"id\":6,\"command\":\"ssh_performance_reset\",\"args\":" + deep + "}\n");
  EXPECT_EQ(run.exit_code, 0);
  // Nine request lines, nine answers: nothing is lost at the end of input.
  EXPECT_EQ(run.lines.size(), 9u);

  const Json& info = run.answers.at("1");
  EXPECT_EQ(info["ok"]["version"], "1.0.25");
  EXPECT_EQ(info["ok"]["architecture"], "x86_64");
  EXPECT_TRUE(info["ok"]["executablePath"].get<std::string>().ends_with("quorvalent-headless"));
  EXPECT_EQ(run.answers.at("\"two\"")["ok"]["label"], "main");
  EXPECT_EQ(run.answers.at("3")["error"], "command Window_bootstrap not found");
  EXPECT_TRUE(run.answers.at("4")["ok"].is_null());
  EXPECT_EQ(run.answers.at("5")["error"],
            "invalid args `text` for command `write_system_clipboard_text`: command write_system_clipboard_text missing "
            "required key text");
  // Unreadable lines are answered with id null and do not stop the tool; the
  // reader's own nesting limit refuses the deep ones.
  int refused = 0;
  for (const Json& line : run.lines) refused += line["id"].is_null();
  EXPECT_EQ(refused, 4);
}

TEST(Headless, ClosingAWindowRunsItsCleanUpAndItsBootstrapFails) {
  const HeadlessRun run = run_headless(
      "{\"id\":1,\"command\":\"__open_window\",\"args\":{\"label\":\"workspace-1\"}}\n"
      "{\"id\":2,\"command\":\"window_bootstrap\",\"window\":\"main\"}\n"
      "{\"id\":3,\"command\":\"__close_window\",\"args\":{\"label\":\"main\"}}\n"
      "{\"id\":4,\"command\":\"window_bootstrap\",\"window\":\"main\"}\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.answers.at("2")["ok"]["isPrimary"]);
  const Json& error = run.answers.at("4")["error"];
  EXPECT_EQ(error["kind"], "not_found");
  EXPECT_EQ(error["suggestion"], "Feche esta janela e abra o workspace novamente.");
}

}  // namespace
}  // namespace qv

// The browser through the headless tool, a line at a time: what the UI and
// the agent drive.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "devtools/chromium.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "runtime/process.h"
#include "support/scripted_http_server.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

class HeadlessTool {
 public:
  explicit HeadlessTool(const std::filesystem::path& data_dir) {
    ProcessSpec spec;
    spec.program = QV_HEADLESS_BINARY;
    spec.args = {"--data-dir", data_dir.string()};
    spec.stdin_mode = StdinMode::Pipe;
    auto started = Process::spawn(spec);
    if (!started) throw std::runtime_error("the headless tool did not start");
    process_.emplace(std::move(started).value());
  }
  ~HeadlessTool() {
    process_->close_stdin();
    process_->wait();
  }

  // Sends one request and reads lines until its answer; events on the way
  // are kept.
  Json request(const std::string& command, const Json& args, const std::string& window = "main") {
    const int id = ++next_id_;
    process_->write_stdin(
        json::write_compact(Json{{"id", id}, {"command", command}, {"args", args}, {"window", window}}) + "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t newline = pending_.find('\n');
      if (newline == std::string::npos) {
        pollfd fd{process_->stdout_fd(), POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(process_->stdout_fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        pending_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      Json line = json::parse(pending_.substr(0, newline));
      pending_.erase(0, newline + 1);
      if (line.contains("event")) {
        events_.push_back(std::move(line));
      } else if (line["id"] == id) {
        return line;
      }
    }
    ADD_FAILURE() << "no answer to " << command;
    return Json::object();
  }

  const std::vector<Json>& events() const { return events_; }

 private:
  std::optional<Process> process_;
  std::string pending_;
  std::vector<Json> events_;
  int next_id_ = 0;
};

TEST(HeadlessBrowser, OpenCaptureAndCloseWithTheOwnerWindow) {
  if (!devtools::find_chromium()) {
    if (running_in_ci()) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }
  ScriptedHttpServer server([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection& c) {
    c.respond(200, "<title>Hello</title><script>console.error('from page'); fetch('/x?secret=s3cr3t');</script>",
              {{"Content-Type", "text/html"}});
  });
  TempDir dir;
  HeadlessTool tool(dir.path() / "data");
  tool.request("__open_window", Json{{"label", "workspace-2"}});
  const Json opened = tool.request("open_browser_url", Json{{"url", server.url("/page?token=t")}}, "workspace-2");
  ASSERT_EQ(opened["ok"], nullptr) << opened.dump();
  const Json sessions = tool.request("browser_list_sessions", Json::object(), "workspace-2");
  ASSERT_EQ(sessions["ok"].size(), 1u) << sessions.dump();
  const std::string id = sessions["ok"][0]["id"].get<std::string>();
  EXPECT_EQ(sessions["ok"][0]["url"], server.url("/page?token=%5BREDACTED%5D"));

  Json capture;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    capture = tool.request("browser_get_diagnostics", Json{{"browserSessionId", id}}, "workspace-2")["ok"];
    bool logged = false;
    for (const Json& entry : capture["console"]) logged = logged || entry["text"] == "from page";
    if (logged && capture["network"].size() >= 2 && capture["session"]["title"] == "Hello") break;
    ::usleep(50000);
  }
  EXPECT_EQ(capture["session"]["title"], "Hello");
  EXPECT_EQ(json::write_compact(capture).find("s3cr3t"), std::string::npos);
  bool announced = false;
  for (const Json& event : tool.events()) announced = announced || event["event"] == "browser://diagnostics-changed";
  EXPECT_TRUE(announced);

  // Another window: not found, exactly as an unknown id.
  EXPECT_EQ(tool.request("browser_reload", Json{{"browserSessionId", id}})["error"]["message"],
            "\"sessão do navegador\" não foi encontrado.");
  tool.request("__close_window", Json{{"label", "workspace-2"}});
  tool.request("__open_window", Json{{"label", "workspace-2"}});
  EXPECT_EQ(tool.request("browser_list_sessions", Json::object(), "workspace-2")["ok"], Json::array());
}

}  // namespace
}  // namespace qv::test

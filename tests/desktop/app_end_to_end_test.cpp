// The application as a user starts it: tervanel-osmeki on headless Chromium,
// with folders of its own, its page driven by a test hook through the bridge
// (in the build of the program that takes one).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "devtools/chromium.h"
#include "json/parse.h"
#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the application's log lines from its output as they come.
class LogReader {
 public:
  explicit LogReader(int fd) : fd_(fd) {}

  // The first line (not yet taken) that `match` accepts, waiting up to `limit`.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (match(*it)) {
          std::string found = *it;
          lines_.erase(it);
          return found;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending_.find('\n')) != std::string::npos) {
        all_ += pending_.substr(0, newline + 1);
        lines_.push_back(pending_.substr(0, newline));
        pending_.erase(0, newline + 1);
      }
    }
  }

  // The next report of the page hook that `match` accepts.
  std::optional<Json> report(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 60s) {
    const auto line = wait_for(
        [&](const std::string& line) {
          const auto report = parse_report(line);
          return report && match(*report);
        },
        limit);
    if (!line) return std::nullopt;
    return parse_report(*line);
  }

  const std::string& all() const { return all_; }

 private:
  static std::optional<Json> parse_report(const std::string& line) {
    if (line.find("relatório do teste da página") == std::string::npos) return std::nullopt;
    const std::size_t at = line.find(" report=");
    if (at == std::string::npos) return std::nullopt;
    try {
      return json::parse(line.substr(at + 8));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  int fd_;
  std::string pending_;
  std::string all_;
  std::vector<std::string> lines_;
};

std::function<bool(const Json&)> step(std::string name) {
  return [name](const Json& report) { return report.value("step", std::string()) == name; };
}

TEST(DesktopApplication, RunsHeadlessWithTheBridgeWindowsAndSecondLaunch) {
  if (!devtools::find_chromium()) {
    if (test::running_in_ci()) FAIL() << "chromium is not installed (scripts/install-deps installs it)";
    GTEST_SKIP() << "chromium is not installed";
  }
  test::TempDir home;
  const fs::path runtime = home / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const fs::path project = home / "meu projeto";
  fs::create_directories(project);

  std::ifstream hook_in(QV_PAGE_HOOK);
  std::string hook((std::istreambuf_iterator<char>(hook_in)), std::istreambuf_iterator<char>());
  const std::size_t placeholder = hook.find("__TEST_PATH__");
  ASSERT_NE(placeholder, std::string::npos);
  hook.replace(placeholder, 13, project.string());
  const fs::path database = home / "grid.db";
  test::write_file(database, "");
  const std::size_t database_placeholder = hook.find("__TEST_DB__");
  ASSERT_NE(database_placeholder, std::string::npos);
  hook.replace(database_placeholder, 11, database.string());
  test::write_file(home / "hook.js", hook);

  std::map<std::string, std::string> env{
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"QUORVALENT_TEST_PAGE_HOOK", (home / "hook.js").string()},
  };
  ProcessSpec spec{QV_HOOKED_APP_BINARY, {}};
  spec.env = env;
  spec.merge_stderr = true;
  spec.cwd = home.path();
  SpawnResult<Process> started = Process::spawn(spec);
  ASSERT_TRUE(started.ok()) << started.error().io.text;
  Process& app = *started;
  LogReader log(app.stdout_fd());
  auto has = [](std::string_view text) {
    return [text](const std::string& line) { return line.find(text) != std::string::npos; };
  };

  EXPECT_TRUE(log.wait_for(has("sem display: o Chromium roda sem interface (headless)")));
  ASSERT_TRUE(log.wait_for(has("janela pronta window_label=main"))) << log.all();

  // Commands from the page through the binding, and the gate's refusals.
  const auto main = log.report(step("main"));
  ASSERT_TRUE(main) << log.all();
  EXPECT_EQ((*main)["bootstrap"]["ok"]["label"], "main");
  EXPECT_EQ((*main)["bootstrap"]["ok"]["isPrimary"], true);
  EXPECT_EQ((*main)["runtime"]["ok"]["version"], "1.0.25");
  EXPECT_EQ((*main)["runtime"]["ok"]["executablePath"], fs::canonical(QV_HOOKED_APP_BINARY).string());
  EXPECT_EQ((*main)["unknown"]["error"], "Command no_such_command not found");
  EXPECT_EQ((*main)["refused"]["error"], "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ((*main)["title"], "Quorvalent");

  // A key repeated in a call's arguments refuses the argument that holds it;
  // a database's refusal keeps the keys every error has first.
  const auto repeated = log.report(step("repeated"));
  ASSERT_TRUE(repeated) << log.all();
  EXPECT_EQ((*repeated)["repeatedText"]["error"],
            "invalid args `text` for command `write_system_clipboard_text`: duplicate field `text`");
  EXPECT_EQ((*repeated)["repeatedTable"]["error"],
            "invalid args `input` for command `db_update_cell`: duplicate field `table`");
  EXPECT_TRUE((*repeated)["connected"].contains("ok")) << repeated->dump();
  EXPECT_EQ((*repeated)["missingKeys"], Json::array({"kind", "message", "suggestion", "databaseCode"}))
      << repeated->dump();

  const auto csp = log.report(step("csp"));
  ASSERT_TRUE(csp) << log.all();
  EXPECT_EQ((*csp)["inlineRan"], false) << "an inline script outside the policy ran";
  EXPECT_TRUE((*csp)["violation"].is_string() && (*csp)["violation"].get<std::string>().starts_with("script-src"))
      << csp->dump();

  // A web address is not opened in the window: the UI receives it as an event.
  const auto open_request = log.report(step("open-request"));
  ASSERT_TRUE(open_request) << log.all();
  EXPECT_EQ((*open_request)["payload"], "https://example.com/docs");
  EXPECT_EQ((*open_request)["still"], "http://quorvalent.localhost/index.html");

  // A workspace window opens, reports its own record, and is closed again.
  const auto opened = log.report(step("opened"));
  ASSERT_TRUE(opened) << log.all();
  EXPECT_TRUE((*opened)["opened"].contains("ok")) << opened->dump();
  ASSERT_EQ((*opened)["labels"].size(), 2u);
  const auto workspace = log.report(step("workspace"));
  ASSERT_TRUE(workspace) << log.all();
  const Json& record = (*workspace)["bootstrap"]["ok"];
  const std::string workspace_label = record.value("label", std::string());
  EXPECT_TRUE(workspace_label.starts_with("workspace-"));
  EXPECT_EQ(record["isPrimary"], false);
  EXPECT_EQ(record["openPath"], (Json{{"path", fs::canonical(project).string()}, {"isDirectory", true}}));
  EXPECT_EQ((*workspace)["title"], "meu projeto — Quorvalent");
  EXPECT_EQ((*workspace)["hidden"], (Json{{"ok", nullptr}}));
  EXPECT_TRUE(log.wait_for(has("ícone da bandeja mostrado")));
  const auto closed = log.report(step("closed"));
  ASSERT_TRUE(closed) << log.all();
  EXPECT_EQ((*closed)["labels"], Json::array({"main"}));
  EXPECT_TRUE(log.wait_for(has("janela fechada window_label=" + workspace_label)));
  // The closed window's clean-up dropped it from the hidden list, and the
  // icon went with it.
  EXPECT_TRUE(log.wait_for(has("ícone da bandeja escondido"))) << log.all();

  // A second start hands its relative path to the running instance and ends,
  // even while other clients hold connections open and say nothing.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 18; ++i) {
    idle.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (runtime / "com.quorvalent.app" / "instance.sock").string();
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    ASSERT_EQ(::connect(idle.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
  }
  ProcessSpec second{QV_HOOKED_APP_BINARY, {"meu projeto"}};
  second.env = env;
  second.cwd = home.path();
  const auto handed = run_and_capture(second, 30s);
  ASSERT_TRUE(handed.ok());
  EXPECT_EQ(handed->exit_code, 0) << handed->stdout_bytes << handed->stderr_bytes;
  idle.clear();
  const auto from_cli = log.report(step("workspace"));
  ASSERT_TRUE(from_cli) << log.all();
  EXPECT_EQ((*from_cli)["bootstrap"]["ok"]["openPath"],
            (Json{{"path", (home / "meu projeto").string()}, {"isDirectory", true}}));

  // A start that reaches another guard (no runtime folder) finds the data
  // folder taken and does not run beside the first.
  ProcessSpec beside{QV_HOOKED_APP_BINARY, {}};
  beside.env = env;
  beside.env->erase("XDG_RUNTIME_DIR");
  beside.cwd = home.path();
  const auto refused = run_and_capture(beside, 30s);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->exit_code, 1) << refused->stdout_bytes << refused->stderr_bytes;
  EXPECT_NE(refused->stderr_bytes.find("outra instância do Quorvalent já usa a pasta de dados"), std::string::npos)
      << refused->stderr_bytes;

  // A second start naming nothing that exists opens nothing.
  ProcessSpec nothing{QV_HOOKED_APP_BINARY, {"não existe"}};
  nothing.env = env;
  nothing.cwd = home.path();
  EXPECT_EQ(run_and_capture(nothing, 30s)->exit_code, 0);
  EXPECT_FALSE(log.report(step("workspace"), 1500ms));

  ASSERT_TRUE(app.kill_group(SIGTERM));
  const auto ended = app.capture(30s);
  EXPECT_EQ(ended.exit_code, 0) << ended.stdout_bytes;
  EXPECT_FALSE(ended.timed_out);
  EXPECT_TRUE(fs::exists(fs::canonical(QV_HOOKED_APP_BINARY).parent_path() / "quorvalent")) << "the launcher is written";
}

// How long after its page is ready a hook would long have reported.
constexpr auto kHookGrace = 3s;

// Only the test build runs a page hook named in the environment; the program
// users run ignores it, whatever the file holds.
TEST(DesktopApplication, OnlyTheTestBuildRunsAPageHookFromTheEnvironment) {
  if (!devtools::find_chromium()) {
    if (test::running_in_ci()) FAIL() << "chromium is not installed (scripts/install-deps installs it)";
    GTEST_SKIP() << "chromium is not installed";
  }
  const struct {
    const char* program;
    bool hooked;
  } cases[] = {{QV_APP_BINARY, false}, {QV_HOOKED_APP_BINARY, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    test::TempDir home;
    const fs::path runtime = home / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    test::write_file(home / "hook.js",
                     "if (location.origin === 'http://quorvalent.localhost') "
                     "window.__QUORVALENT__.invoke('__test_report__', { step: 'hooked' });");
    ProcessSpec spec{c.program, {}};
    spec.env = std::map<std::string, std::string>{
        {"HOME", home.path().string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"QUORVALENT_TEST_PAGE_HOOK", (home / "hook.js").string()},
    };
    spec.merge_stderr = true;
    spec.cwd = home.path();
    SpawnResult<Process> started = Process::spawn(spec);
    ASSERT_TRUE(started.ok()) << started.error().io.text;
    LogReader log(started->stdout_fd());
    ASSERT_TRUE(log.wait_for([](const std::string& line) {
      return line.find("janela pronta window_label=main") != std::string::npos;
    })) << log.all();
    EXPECT_EQ(log.report(step("hooked"), kHookGrace).has_value(), c.hooked) << log.all();
    ASSERT_TRUE(started->kill_group(SIGTERM));
    EXPECT_FALSE(started->capture(30s).timed_out);
  }
}

}  // namespace
}  // namespace qv

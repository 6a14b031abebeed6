// Local terminals through the commands, on real shells under a pseudo-terminal.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "app_fixture.h"
#include "errors/app_error.h"
#include "local/local_registry.h"
#include "state/app_state.h"
#include "terminals/local_terminal.h"

namespace qv {
namespace {

class LocalTerminals : public test::AppFixture {
 protected:
  void TearDown() override {
    if (app_ && app_->state && app_->state->get<LocalRegistry>() && app_->state->get<LocalRegistry>()->terminals) {
      for (const char* window : {"main", "workspace-1"})
        app_->state->get<LocalRegistry>()->terminals->close_window_terminals(window);
      // Every flush thread reports its end before the application goes.
      eventually([&] { return closed_count() == opened_; });
    }
    task_pool().wait_idle();
    AppFixture::TearDown();
  }

  std::string open(const std::filesystem::path& root, const std::string& window = "main",
                   const std::string& shell = "cmd", int cols = 80, int rows = 24) {
    const Json id =
        ok("local_open_terminal", Json{{"root", root.string()}, {"cols", cols}, {"rows", rows}, {"shell", shell}}, window);
    ++opened_;
    return id.get<std::string>();
  }

  // Everything the terminal printed so far.
  std::string output(const std::string& id) const {
    std::string text;
    for (const auto& event : events("local://terminal-data")) {
      if (event.payload["terminalId"] == id) text += event.payload["chunk"].get<std::string>();
    }
    return text;
  }
  bool printed(const std::string& id, const std::string& needle) const {
    return eventually([&] { return output(id).find(needle) != std::string::npos; });
  }
  std::size_t closed_count(const std::string& id = {}) const {
    std::size_t count = 0;
    for (const auto& event : events("local://terminal-closed")) {
      if (id.empty() || event.payload["terminalId"] == id) ++count;
    }
    return count;
  }
  void input(const std::string& id, const std::string& data, const std::string& window = "main") {
    ok("local_terminal_input", Json{{"terminalId", id}, {"data", data}}, window);
  }
  LocalTerminalRegistry& registry() { return *app_->state->get<LocalRegistry>()->terminals; }

  std::size_t opened_ = 0;
};

TEST_F(LocalTerminals, ShellRunsInTheFolderAndEndsWithOneClosedEvent) {
  const auto root = folder("app");
  trust_local(root);
  const std::string id = open(root, "main", "cmd", 0, 0);
  EXPECT_EQ(id.size(), 36u);

  // A 0 by 0 request opens a 1 by 1 terminal; the shell sees TERM.
  input(id, "echo \"[$(pwd)] [$(stty size)] [$TERM]\"\n");
  EXPECT_TRUE(printed(id, "[" + root.string() + "] [1 1] [xterm-256color]")) << output(id);

  ok("local_terminal_resize", Json{{"terminalId", id}, {"cols", 0}, {"rows", 7}});
  input(id, "echo \"size=$(stty size)\"\n");
  EXPECT_TRUE(printed(id, "size=7 1")) << output(id);

  input(id, "exit\n");
  ASSERT_TRUE(eventually([&] { return closed_count(id) == 1; }));
  for (const auto& event : events("local://terminal-closed")) EXPECT_EQ(event.window, "main");
  EXPECT_FALSE(registry().contains(id));
  EXPECT_EQ(error("local_terminal_input", Json{{"terminalId", id}, {"data", "x"}})["message"],
            "\"terminal local\" não foi encontrado.");
}

TEST_F(LocalTerminals, BulkOutputArrivesWholeAndInOrder) {
  const auto root = folder("bulk");
  trust_local(root);
  const std::string id = open(root);
  // 300000 letters (more than one batch) between two markers.
  input(id, "printf 'BEGIN'; head -c 300000 /dev/zero | tr '\\0' a; printf 'END\\n'\n");
  ASSERT_TRUE(printed(id, "aEND")) << output(id).size();
  const std::string text = output(id);
  const auto begin = text.rfind("BEGIN");
  const auto end = text.rfind("END");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(end - begin - 5, 300000u);
  EXPECT_EQ(text.substr(begin + 5, end - begin - 5), std::string(300000, 'a'));
}

TEST_F(LocalTerminals, CharactersCutBetweenReadsArriveWhole) {
  const auto root = folder("utf8");
  trust_local(root);
  const std::string id = open(root);
  // Long runs of two- and four-byte characters: the pseudo-terminal hands
  // them over in reads that end inside a character.
  const struct {
    const char* octal;  // as printf writes it
    std::string character;
    std::size_t count;
  } cases[] = {
      {"\\303\\251", "\u00e9", 150000},
      {"\\360\\237\\230\\200", "\U0001F600", 75000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.character);
    input(id, std::string("printf 'BEGIN'; yes \"$(printf '") + c.octal + "')\" | head -n " + std::to_string(c.count) +
                  " | tr -d '\\n'; printf 'END\\n'\n");
    ASSERT_TRUE(printed(id, c.character + "END")) << output(id).size();
    const std::string text = output(id);
    const auto begin = text.rfind("BEGIN") + 5;
    const auto end = text.rfind("END");
    std::string expected;
    for (std::size_t i = 0; i < c.count; ++i) expected += c.character;
    const std::string run = text.substr(begin, end - begin);
    std::size_t replaced = 0;
    for (auto at = run.find("\uFFFD"); at != std::string::npos; at = run.find("\uFFFD", at + 1)) ++replaced;
    EXPECT_TRUE(run == expected) << run.size() << " bytes, " << replaced << " replacement characters";
  }
  // A character the shell never finishes is shown as a replacement once the
  // terminal ends, not lost.
  input(id, "printf 'Z\\342\\202'; exit\n");
  ASSERT_TRUE(eventually([&] { return closed_count(id) == 1; }));
  const std::string text = output(id);
  EXPECT_TRUE(text.ends_with("Z\uFFFD")) << text.substr(text.size() - std::min<std::size_t>(text.size(), 20));
}

TEST_F(LocalTerminals, RefusalsOfOpen) {
  const auto trusted = folder("trusted");
  trust_local(trusted);
  const struct {
    std::filesystem::path root;
    std::string shell;
    std::string kind;
    std::string message;
  } cases[] = {
      {trusted, "Auto", "validation", "Shell local inválido. Use auto, powershell, cmd ou wsl."},
      {trusted, "PowerShell", "validation", "Shell local inválido. Use auto, powershell, cmd ou wsl."},
      {trusted, "bash", "validation", "Shell local inválido. Use auto, powershell, cmd ou wsl."},
      {folder("untrusted"), "cmd", "workspace_untrusted", "Este workspace está aberto em modo restrito."},
  };
  for (const auto& c : cases) {
    const Json refusal = error("local_open_terminal",
                               Json{{"root", c.root.string()}, {"cols", 80}, {"rows", 24}, {"shell", c.shell}});
    EXPECT_EQ(refusal["kind"], c.kind) << c.shell;
    EXPECT_EQ(refusal["message"], c.message) << c.shell;
  }
  EXPECT_TRUE(events("local://terminal-data").empty());
  // Sizes outside 16 bits never reach the body.
  EXPECT_FALSE(call("local_open_terminal",
                    Json{{"root", trusted.string()}, {"cols", 65536}, {"rows", 24}, {"shell", "cmd"}})
                   .ok);
}

TEST_F(LocalTerminals, AnotherWindowCanNeitherDriveNorCloseIt) {
  const auto root = folder("shared");
  trust_local(root);
  const std::string id = open(root, "main");
  const Json args_by_command[] = {
      Json{{"terminalId", id}, {"data", "echo intruder\n"}},
      Json{{"terminalId", id}, {"cols", 10}, {"rows", 10}},
      Json{{"terminalId", id}},
  };
  const char* commands[] = {"local_terminal_input", "local_terminal_resize", "local_close_terminal"};
  for (int i = 0; i < 3; ++i) {
    const Json refusal = error(commands[i], args_by_command[i], "workspace-1");
    EXPECT_EQ(refusal["kind"], "permission_denied") << commands[i];
    EXPECT_EQ(refusal["message"], "Permissão negada ao acessar \"terminal de outra janela\".") << commands[i];
  }
  // Quoted apart, so that the terminal's echo of the typed line never matches.
  input(id, "echo still\"\"-here\n");
  EXPECT_TRUE(printed(id, "still-here"));
  EXPECT_EQ(output(id).find("intruder"), std::string::npos);
  EXPECT_TRUE(registry().contains(id));
}

TEST_F(LocalTerminals, CloseKillsTheWholeGroupAndAnswersNotFoundTheSecondTime) {
  const auto root = folder("close");
  trust_local(root);
  const std::string id = open(root);
  const auto pid_file = root / "sleeper.pid";
  input(id, "sleep 300 & echo $! > '" + pid_file.string() + "'; echo sta\"\"rted\n");
  ASSERT_TRUE(printed(id, "started"));
  int sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  ASSERT_GT(sleeper, 0);

  EXPECT_TRUE(ok("local_close_terminal", Json{{"terminalId", id}}).is_null());
  EXPECT_TRUE(eventually([&] { return closed_count(id) == 1; }));
  const auto alive = [sleeper] {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto state = line.substr(line.rfind(')') + 2, 1);
    return state != "Z" && state != "X";
  };
  EXPECT_TRUE(eventually([&] { return !alive(); })) << "the background job outlived its terminal";
  EXPECT_EQ(error("local_close_terminal", Json{{"terminalId", id}})["message"],
            "\"terminal local\" não foi encontrado.");
  EXPECT_EQ(closed_count(id), 1u);
}

TEST_F(LocalTerminals, WindowCloseAndTrustRevocationEndOnlyTheirTerminals) {
  const auto one = folder("one");
  const auto two = folder("two");
  const std::string one_key = trust_local(one);
  trust_local(two);
  const std::string main_one = open(one, "main");
  const std::string side_one = open(one, "workspace-1");
  const std::string main_two = open(two, "main");

  // Revoking a workspace closes its terminals in every window.
  EXPECT_TRUE(ok("workspace_trust_revoke", Json{{"workspaceId", one_key}}).get<bool>());
  EXPECT_TRUE(eventually([&] { return closed_count(main_one) == 1 && closed_count(side_one) == 1; }));
  EXPECT_TRUE(registry().contains(main_two));

  const std::string side_two = open(two, "workspace-1");
  on_main([&] { host_.close_window("workspace-1"); });
  EXPECT_TRUE(eventually([&] { return closed_count(side_two) == 1; }));
  for (const auto& event : events("local://terminal-closed")) {
    if (event.payload["terminalId"] == side_two) {
      EXPECT_EQ(event.window, "workspace-1");
    }
  }
  input(main_two, "echo al\"\"ive\n");
  EXPECT_TRUE(printed(main_two, "alive"));
  EXPECT_EQ(closed_count(main_two), 0u);
}

}  // namespace
}  // namespace qv

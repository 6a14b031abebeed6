// Servers started, fed and stopped through the commands, against the
// scripted fake server: the handshake, the server's requests, document
// versions, published diagnostics, the ways a server ends, and the time
// limits that really stop work.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lsp/manager.h"
#include "lsp_fixture.h"
#include "support/proc_files.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class LspServers : public test::LspFixture {
 protected:
  Json start_server(const std::filesystem::path& path, const std::string& window = "main") {
    return ok("lsp_start", Json{{"descriptor", local(path)}, {"definitionId", "rust"}}, window);
  }

  Json diagnostics_when(const std::filesystem::path& path, const std::function<bool(const Json&)>& done) {
    Json last;
    EXPECT_TRUE(eventually([&] {
      last = snapshot(local(path))["diagnostics"];
      return done(last);
    })) << last.dump();
    return last;
  }
};

TEST_F(LspServers, HandshakeReadinessAndOneServerPerWorkspaceAndDefinition) {
  const auto path = workspace("hand");
  const Json server = start_server(path);
  EXPECT_EQ(server["status"], "ready");
  EXPECT_EQ(server["transport"], "local");
  EXPECT_EQ(server["name"], "rust-analyzer");
  EXPECT_EQ(server["error"], nullptr);
  EXPECT_TRUE(eventually([&] { return received(path).size() >= 2; }));
  const std::vector<Json> messages = received(path);
  const Json& initialize = messages[0];
  EXPECT_EQ(initialize["id"], 1);
  EXPECT_EQ(initialize["params"]["processId"], ::getpid());
  EXPECT_EQ(initialize["params"]["clientInfo"], (Json{{"name", "Quorvalent"}, {"version", "1.0.25"}}));
  EXPECT_EQ(initialize["params"]["rootUri"], "file://" + path.string());
  EXPECT_EQ(initialize["params"]["workspaceFolders"],
            Json::array({Json{{"name", path.filename().string()}, {"uri", "file://" + path.string()}}}));
  EXPECT_EQ(initialize["params"]["capabilities"]["textDocument"]["publishDiagnostics"]["versionSupport"], true);
  EXPECT_EQ(messages[1], (Json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}}));

  // "starting" and then "ready" reached every window.
  const auto events = this->events("lsp://snapshot");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].payload["servers"][0]["status"], "starting");
  EXPECT_EQ(events[1].payload["servers"][0]["status"], "ready");

  // Asked again, from either window, the same server answers.
  EXPECT_EQ(start_server(path)["serverId"], server["serverId"]);
  const auto other = workspace("other");
  EXPECT_NE(start_server(other)["serverId"], server["serverId"]);
  EXPECT_EQ(processes(), 2u);
}

TEST_F(LspServers, StopBelongsToTheStartingWindowsAndClearsDiagnostics) {
  const auto path = workspace("stop");
  const Json server = start_server(path);
  const std::string id = server["serverId"];
  EXPECT_TRUE(ok("lsp_document_open", document_args(local(path), (path / "a.rs").string(), "rust", "BAD")).is_null());
  diagnostics_when(path, [](const Json& list) { return list.size() == 1; });

  EXPECT_EQ(ok("lsp_stop", Json{{"serverId", id}}, "workspace-1"), false);
  EXPECT_EQ(snapshot(local(path))["servers"][0]["status"], "ready");
  EXPECT_EQ(ok("lsp_stop", Json{{"serverId", "nobody"}}), false);
  const std::size_t events_before = events("lsp://snapshot").size();
  EXPECT_EQ(ok("lsp_stop", Json{{"serverId", id}}), true);
  EXPECT_EQ(ok("lsp_stop", Json{{"serverId", id}}), true);
  const Json after = snapshot(local(path));
  EXPECT_EQ(after["servers"][0]["status"], "stopped");
  EXPECT_EQ(after["diagnostics"], Json::array());
  EXPECT_EQ(events("lsp://snapshot").size(), events_before);
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));

  // A new start replaces the stopped entry.
  const Json again = start_server(path);
  EXPECT_NE(again["serverId"], id);
  EXPECT_EQ(snapshot(local(path))["servers"].size(), 1u);
}

TEST_F(LspServers, ClosingTheLastWindowOrRevokingTrustStopsTheServer) {
  host_.open_window("extra");
  const auto shared = workspace("shared");
  start_server(shared, "extra");
  start_server(shared, "workspace-1");
  const auto alone = workspace("alone");
  start_server(alone, "extra");
  on_main([&] { host_.close_window("extra"); });
  EXPECT_TRUE(eventually([&] { return snapshot(local(alone))["servers"][0]["status"] == "stopped"; }));
  EXPECT_EQ(snapshot(local(shared))["servers"][0]["status"], "ready");
  EXPECT_TRUE(eventually([&] { return processes() == 1; }));

  const std::string workspace_id = snapshot(local(shared))["workspaceId"];
  ok("workspace_trust_revoke", Json{{"workspaceId", workspace_id}});
  EXPECT_TRUE(eventually([&] { return snapshot(local(shared))["servers"][0]["status"] == "stopped"; }));
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

// A server's helpers run in its process group: its stop, and the
// application's end, take the whole group, not just the server.
TEST_F(LspServers, AStoppedServerAndTheApplicationsEndLeaveNoProcessOfTheServersGroup) {
  const auto stopped = workspace("stopped", Json{{"children", 2}});
  const Json server = start_server(stopped);
  EXPECT_EQ(test::processes_in_folder(stopped), 3u);
  EXPECT_TRUE(ok("lsp_stop", Json{{"serverId", server["serverId"]}}).get<bool>());
  EXPECT_TRUE(eventually([&] { return test::processes_in_folder(stopped) == 0; }))
      << test::processes_in_folder(stopped) << " left after the stop";

  const auto running = workspace("running", Json{{"children", 2}});
  start_server(running);
  EXPECT_EQ(test::processes_in_folder(running), 3u);
  on_main([&] { app_.reset(); });
  EXPECT_TRUE(eventually([&] { return test::processes_in_folder(running) == 0; }))
      << test::processes_in_folder(running) << " left after the application's end";
}

TEST_F(LspServers, StartFailuresStopTheServerWithTheirReason) {
  struct Case {
    Json script;
    std::string message;
  };
  const Case cases[] = {
      {{{"initialize", "refuse"}}, "O servidor de linguagem recusou a inicialização: não hoje"},
      {{{"initialize", "refuse-null"}}, "O servidor de linguagem recusou a inicialização: resposta de inicialização inválida"},
      {{{"initialize", "close"}}, "O servidor de linguagem encerrou a saída padrão."},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto path = workspace("fail" + std::to_string(n++), c.script);
    const Json error = this->error("lsp_start", Json{{"descriptor", local(path)}, {"definitionId", "rust"}});
    EXPECT_EQ(error["message"], c.message);
    EXPECT_EQ(snapshot(local(path))["servers"][0]["status"], "stopped");
  }
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));

  const auto unknown = workspace("unknown");
  EXPECT_EQ(error("lsp_start", Json{{"descriptor", local(unknown)}, {"definitionId", "cobol"}})["message"],
            "Servidor de linguagem não suportado.");
  const auto untrusted = folder("untrusted");
  EXPECT_EQ(error("lsp_start", Json{{"descriptor", local(untrusted)}, {"definitionId", "cobol"}})["kind"],
            "workspace_untrusted");
}

TEST_F(LspServers, ASilentServerIsStoppedAtTheReadinessLimit) {
  override_wait("lsp.ready", 300ms);
  const auto path = workspace("silent", Json{{"initialize", "silent"}});
  const auto started = std::chrono::steady_clock::now();
  const Json error = this->error("lsp_start", Json{{"descriptor", local(path)}, {"definitionId", "rust"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(error["kind"], "timeout");
  EXPECT_EQ(error["message"], "O servidor não respondeu a tempo.");
  EXPECT_EQ(error["suggestion"], "Verifique se o servidor de linguagem está instalado e responde via stdio.");
  EXPECT_EQ(snapshot(local(path))["servers"][0]["status"], "stopped");
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

TEST_F(LspServers, AServerThatEndsByItselfShowsWhyWithItsStandardError) {
  const auto path = workspace("ends", Json{{"on_open", "exit"}});
  start_server(path);
  ok("lsp_document_open", document_args(local(path), (path / "a.rs").string(), "rust", "x"));
  EXPECT_TRUE(eventually([&] { return snapshot(local(path))["servers"][0]["status"] == "error"; }));
  const Json server = snapshot(local(path))["servers"][0];
  EXPECT_EQ(server["error"], "O servidor de linguagem encerrou a saída padrão. dying");
  EXPECT_EQ(error("lsp_document_change", document_args(local(path), (path / "a.rs").string(), "rust", "y"))["message"],
            "O documento não está aberto no LSP.");
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

TEST_F(LspServers, TheServersRequestsAreAnsweredWithTheirOwnIds) {
  const Json requests = Json::array({
      Json{{"jsonrpc", "2.0"}, {"id", "cfg"}, {"method", "workspace/configuration"},
           {"params", {{"items", Json::array({Json::object(), Json::object(), Json::object()})}}}},
      Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "workspace/workspaceFolders"}},
      Json{{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "other/thing"}},
      Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "workspace/configuration"}},
      Json{{"jsonrpc", "2.0"}, {"id", "1"}, {"method", "window/workDoneProgress/create"}},
  });
  const auto path = workspace("requests", Json{{"before_init", requests}});
  start_server(path);
  std::vector<Json> answers;
  EXPECT_TRUE(eventually([&] {
    answers.clear();
    for (Json& message : received(path)) {
      if (message.contains("result")) answers.push_back(std::move(message));
    }
    return answers.size() == 5;
  }));
  ASSERT_EQ(answers.size(), 5u);
  const Json folder = Json::array({Json{{"name", "requests"}, {"uri", "file://" + path.string()}}});
  EXPECT_EQ(answers[0], (Json{{"id", "cfg"}, {"jsonrpc", "2.0"}, {"result", Json::array({nullptr, nullptr, nullptr})}}));
  EXPECT_EQ(answers[1], (Json{{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", folder}}));
  EXPECT_EQ(answers[2], (Json{{"id", "x"}, {"jsonrpc", "2.0"}, {"result", nullptr}}));
  EXPECT_EQ(answers[3], (Json{{"id", 5}, {"jsonrpc", "2.0"}, {"result", Json::array()}}));
  EXPECT_EQ(answers[4], (Json{{"id", "1"}, {"jsonrpc", "2.0"}, {"result", nullptr}}));
}

TEST_F(LspServers, DocumentVersionsReachTheServerInOrderWithWholeTexts) {
  const auto path = workspace("docs");
  start_server(path);
  const std::string file = (path / "src" / "main.rs").string();
  ok("lsp_document_open", document_args(local(path), file, "rust", "fine\nBAD here"));
  Json found = diagnostics_when(path, [](const Json& list) { return list.size() == 1; });
  EXPECT_EQ(found[0]["line"], 2);
  EXPECT_EQ(found[0]["column"], 1);
  EXPECT_EQ(found[0]["endColumn"], 4);
  EXPECT_EQ(found[0]["code"], "7");
  EXPECT_EQ(found[0]["documentVersion"], 1);
  EXPECT_EQ(found[0]["path"], file);

  // Changes sent at once from many threads still reach it in version order.
  std::vector<std::future<test::CallAnswer>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(start("lsp_document_change", document_args(local(path), file, "rust", "v" + std::to_string(i))));
  }
  for (auto& call : calls) EXPECT_TRUE(call.get().ok);
  ok("lsp_document_change", document_args(local(path), file, "rust", "clean"));
  // Any of the texts above already clears the diagnostics: wait for the
  // server to have logged the last change itself.
  EXPECT_TRUE(eventually([&] { return received_method(path, "textDocument/didChange").size() >= 13; }));
  std::vector<int> versions;
  for (const Json& change : received_method(path, "textDocument/didChange")) {
    versions.push_back(change["params"]["textDocument"]["version"]);
    EXPECT_EQ(change["params"]["contentChanges"].size(), 1u);
  }
  std::vector<int> expected;
  for (int v = 2; v <= 14; ++v) expected.push_back(v);
  EXPECT_EQ(versions, expected);
  EXPECT_EQ(received_method(path, "textDocument/didChange").back()["params"]["contentChanges"][0]["text"], "clean");

  // Opening again starts over at version 1.
  ok("lsp_document_open", document_args(local(path), file, "rust", "again"));
  ok("lsp_document_close", document_args(local(path), file, "rust"));
  ok("lsp_document_close", document_args(local(path), file, "rust"));
  EXPECT_TRUE(eventually([&] { return received_method(path, "textDocument/didClose").size() == 1; }));
  const auto opens = received_method(path, "textDocument/didOpen");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1]["params"]["textDocument"]["version"], 1);
  EXPECT_EQ(opens[1]["params"]["textDocument"]["languageId"], "rust");
  EXPECT_EQ(error("lsp_document_change", document_args(local(path), file, "rust", "x"))["message"],
            "O documento não está aberto no LSP.");
  EXPECT_EQ(error("lsp_document_open", document_args(local(path), file, "python", "x"))["message"],
            "Nenhum servidor de linguagem pronto atende este documento.");
}

// Both PHP servers of the catalogue (the fake under their names) get every
// notification with the whole text: the text is handed to the last one and
// copied for the other.
TEST_F(LspServers, EveryServerOfTheLanguageGetsTheWholeText) {
  for (const char* name : {"phpactor", "intelephense"}) std::filesystem::create_symlink(QV_LSP_FAKE_SERVER, bin_ / name);
  const auto path = workspace("two");
  for (const char* definition : {"php-phpactor", "php"}) {
    EXPECT_EQ(ok("lsp_start", Json{{"descriptor", local(path)}, {"definitionId", definition}})["status"], "ready");
  }
  const std::string file = (path / "index.php").string();
  const std::string opened = std::string(100000, 'o') + "\nBAD";
  const std::string changed = "BAD\n" + std::string(100000, 'c');
  ok("lsp_document_open", document_args(local(path), file, "php", opened));
  ok("lsp_document_change", document_args(local(path), file, "php", changed));
  EXPECT_TRUE(eventually([&] { return received_method(path, "textDocument/didChange").size() == 2; }));
  const auto opens = received_method(path, "textDocument/didOpen");
  ASSERT_EQ(opens.size(), 2u);
  for (const Json& open : opens) EXPECT_EQ(open["params"]["textDocument"]["text"], opened);
  for (const Json& change : received_method(path, "textDocument/didChange")) {
    EXPECT_EQ(change["params"]["textDocument"]["version"], 2);
    EXPECT_EQ(change["params"]["contentChanges"][0]["text"], changed);
  }
  // Each server published for the changed text.
  diagnostics_when(path, [&](const Json& list) {
    return list.size() == 2 && list[0]["line"] == 1 && list[1]["line"] == 1 && list[0]["serverId"] != list[1]["serverId"];
  });
}

TEST_F(LspServers, BadDocumentInputIsRefusedAndQueuesNothing) {
  const auto path = workspace("bad");
  start_server(path);
  const std::string inside = (path / "a.rs").string();
  struct Case {
    std::string path;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {(path / ".." / "a.rs").string(), "x", "O caminho do documento LSP é inválido."},
      {inside + std::string("\0x", 2), "x", "O caminho do documento LSP é inválido."},
      {inside + "\r\nx", "x", "O caminho do documento LSP é inválido."},
      {path.string() + "/" + std::string(4097, 'a'), "x", "O caminho do documento LSP é inválido."},
      {"/etc/passwd", "x", "Permissão negada ao acessar \"/etc/passwd\"."},
      {inside, std::string(2 * 1024 * 1024 + 1, 'x'), "O arquivo tem 2.0 MB e ultrapassa o limite de 2.0 MB para edição."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error("lsp_document_open", document_args(local(path), c.path, "rust", c.content))["message"], c.message);
  }
  ok("lsp_document_open", document_args(local(path), inside, "rust", std::string(2 * 1024 * 1024, 'x')));
  EXPECT_TRUE(eventually([&] { return received_method(path, "textDocument/didOpen").size() == 1; }));
  EXPECT_EQ(received_method(path, "textDocument/didOpen")[0]["params"]["textDocument"]["uri"], "file://" + inside);
}

TEST_F(LspServers, PublicationsThatDoNotApplyAreDroppedAndLargeOnesCapped) {
  struct Case {
    std::string mode;
    std::size_t stored;
  };
  for (const Case& c : {Case{"stale", 0}, Case{"foreign", 0}, Case{"many", 1000}}) {
    SCOPED_TRACE(c.mode);
    const auto path = workspace(c.mode, Json{{"on_open", c.mode}});
    start_server(path);
    const std::size_t before = events("lsp://snapshot").size();
    ok("lsp_document_open", document_args(local(path), (path / "a.rs").string(), "rust", "BAD"));
    if (c.stored) {
      diagnostics_when(path, [&](const Json& list) { return list.size() == c.stored; });
      continue;
    }
    // The server sends one that does not apply, then one that does. Once
    // the second is shown, the first was dealt with: it must have shown
    // nothing and left nothing.
    Json shown;
    ASSERT_TRUE(eventually([&] {
      const auto all = events("lsp://snapshot");
      if (all.size() <= before) return false;
      shown = all.back().payload["diagnostics"];
      return !shown.empty();
    }));
    EXPECT_EQ(events("lsp://snapshot").size(), before + 1);
    ASSERT_EQ(shown.size(), 1u) << shown.dump();
    EXPECT_EQ(shown[0]["path"], (path / "a.rs").string());
    EXPECT_EQ(shown[0]["documentVersion"], 1);
    EXPECT_EQ(snapshot(local(path))["diagnostics"], shown);
  }
}

TEST_F(LspServers, SplitEightMegabyteFramesAndAChattyStandardErrorDoNotStallTheServer) {
  const auto path = workspace("big", Json{{"big_frame", 8 * 1024 * 1024 - 200}, {"stderr_bytes", 1024 * 1024}});
  start_server(path);
  ok("lsp_document_open", document_args(local(path), (path / "a.rs").string(), "rust", "BAD"));
  diagnostics_when(path, [](const Json& list) { return list.size() == 1; });
}

TEST_F(LspServers, ProbeFindsProgramsAndStopsALookupThatNeverEnds) {
  const auto path = workspace("probe");
  const Json found = ok("lsp_probe", Json{{"descriptor", local(path)}, {"definitionId", "rust"}});
  EXPECT_EQ(found, (Json{{"definitionId", "rust"}, {"available", true}, {"detail", (bin_ / "rust-analyzer").string()},
                         {"installCommand", "rustup component add rust-analyzer"}}));
  const Json missing = ok("lsp_probe", Json{{"descriptor", local(path)}, {"definitionId", "php-phpactor"}});
  EXPECT_EQ(missing["available"], false);
  EXPECT_EQ(missing["detail"], nullptr);
  EXPECT_EQ(error("lsp_probe", Json{{"descriptor", local(path)}, {"definitionId", "PHP"}})["message"],
            "\"servidor de linguagem\" não foi encontrado.");

  override_wait("lsp.probe", 300ms);
  add_sleeper("sh");
  const auto started = std::chrono::steady_clock::now();
  const Json hung = ok("lsp_probe", Json{{"descriptor", local(path)}, {"definitionId", "rust"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(hung["available"], false);
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

TEST_F(LspServers, PhpLintLocallyWithItsCacheAndLimits) {
  if (!std::filesystem::exists("/usr/bin/php")) {
    if (test::running_in_ci()) FAIL() << "php is missing";
    GTEST_SKIP() << "php is missing (scripts/install-deps installs it)";
  }
  const auto path = workspace("php");
  const std::string file = (path / "index.php").string();
  auto lint = [&](const std::string& content) {
    return call("diagnostics_php_lint", Json{{"descriptor", local(path)}, {"path", file}, {"content", content}});
  };
  EXPECT_EQ(lint("<?php\necho 1;\n").value, Json::array());
  const std::string broken = "<?php\n$a = 1\n$b = 2;\n";
  const test::CallAnswer first = lint(broken);
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_EQ(first.value.size(), 1u);
  EXPECT_EQ(first.value[0]["line"], 2);
  EXPECT_EQ(first.value[0]["source"], "php-lint");
  EXPECT_NE(first.value[0]["message"].get<std::string>().find("on line 3"), std::string::npos);

  // A repeated request is answered from the cache: PHP is not asked again.
  add_sleeper("php");
  EXPECT_EQ(lint(broken).value, first.value);
  override_wait("lsp.php_lint", 300ms);
  const test::CallAnswer hung = lint("<?php\n");
  EXPECT_FALSE(hung.ok);
  EXPECT_EQ(hung.value["message"], "O diagnóstico PHP excedeu o limite de 5 segundos.");
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
  EXPECT_EQ(lint(std::string(2 * 1024 * 1024 + 1, 'x')).value["kind"], "file_too_large");
  EXPECT_EQ(lint("").value["message"], "O diagnóstico PHP excedeu o limite de 5 segundos.");
}

}  // namespace
}  // namespace qv

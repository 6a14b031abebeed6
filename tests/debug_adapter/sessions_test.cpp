// Launch configurations, breakpoints and sessions through the commands,
// against the scripted fake adapter: the conversation from "initialize" to
// the end, the stack and variables of a stop, the ways a start fails, the
// reader's faults, window ownership, concurrency and revocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "dap_fixture.h"
#include "debug_adapter/manager.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class DebugSessions : public test::DapFixture {};

TEST_F(DebugSessions, CatalogueAnswersWithoutAWorkspace) {
  const Json catalog = ok("debug_catalog", Json::object());
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(json::write_compact(catalog[0]),
            R"({"id":"codelldb","name":"CodeLLDB","languages":["rust","c","cpp","swift"],"executable":"codelldb"})");
  EXPECT_EQ(catalog[1]["executable"], "python");
}

TEST_F(DebugSessions, ConfigurationsLoadSortedAndABadFileKeepsTheStoredList) {
  const auto path = folder("configs");
  write_file(path / "prog.py", "");
  std::filesystem::create_directories(path / "sub");
  trust_local(path);
  const Json descriptor{{"descriptor", local(path)}};
  // No file: an empty list.
  EXPECT_EQ(ok("debug_configurations", descriptor)["configurations"], Json::array());

  Json first = configuration("b", "alpha");
  first["cwd"] = "sub";
  first["arguments"] = Json::array({"--x"});
  write_launch(path, Json::array({first, configuration("a", "Beta"), configuration("c", "alpha")}));
  const Json loaded = ok("debug_configurations", descriptor)["configurations"];
  ASSERT_EQ(loaded.size(), 3u);
  // Byte order, equal names in file order.
  EXPECT_EQ(loaded[0]["id"], "a");
  EXPECT_EQ(loaded[1]["id"], "b");
  EXPECT_EQ(loaded[2]["id"], "c");
  EXPECT_EQ(json::write_compact(loaded[1]),
            R"({"id":"b","name":"alpha","adapterId":"codelldb","program":"prog.py","cwd":"sub","stopOnEntry":false})");

  std::filesystem::create_symlink("/bin/sh", path / "outside");
  std::filesystem::create_symlink(path / "prog.py", path / "inside");
  Json too_many = Json::array();
  for (int i = 0; i < 33; ++i) too_many.push_back(configuration("c" + std::to_string(i), "n"));
  Json thirty_two = too_many;
  thirty_two.erase(32);
  Json long_cwd = configuration("a", "A");
  long_cwd["cwd"] = std::string(513, 'c');
  const std::string real_sh = std::filesystem::canonical("/bin/sh").string();
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"schemaVersion":2,"configurations":[]})", ".quorvalent/launch.json usa schemaVersion 2 não suportado."},
      {json::write_compact(Json{{"schemaVersion", 1}, {"configurations", too_many}}),
       ".quorvalent/launch.json excede o limite de 32 configurações."},
      {json::write_compact(
           Json{{"schemaVersion", 1},
                {"configurations", Json::array({configuration("app", "A"), configuration("app", "B")})}}),
       "O id de debug \"app\" está duplicado."},
      {json::write_compact(
           Json{{"schemaVersion", 1}, {"configurations", Json::array({configuration("a", "A", "CodeLLDB")})}}),
       "Adapter de debug não suportado."},
      {json::write_compact(Json{{"schemaVersion", 1},
                                {"configurations", Json::array({configuration("a", "A", "codelldb", "missing.py")})}}),
       "O programa de debug não existe: No such file or directory"},
      {json::write_compact(
           Json{{"schemaVersion", 1}, {"configurations", Json::array({configuration("a", "A", "codelldb", "sub")})}}),
       "Permissão negada ao acessar \"" + (path / "sub").string() + "\"."},
      // Linked outside: the resolved path is named.
      {json::write_compact(Json{{"schemaVersion", 1},
                                {"configurations", Json::array({configuration("a", "A", "codelldb", "outside")})}}),
       "Permissão negada ao acessar \"" + real_sh + "\"."},
      {json::write_compact(Json{{"schemaVersion", 1}, {"configurations", Json::array({long_cwd})}}),
       "O cwd da task deve ser relativo e permanecer no workspace."},
      {R"({"schemaVersion":1,"configurations":[],"extra":1})",
       ".quorvalent/launch.json inválido: unknown field `extra`"},
      {std::string(262145, ' '), "O arquivo tem 256.0 KB e ultrapassa o limite de 256.0 KB para edição."},
  };
  for (const auto& c : cases) {
    write_file(path / ".quorvalent" / "launch.json", c.text);
    const Json failure = error("debug_configurations", descriptor);
    EXPECT_EQ(failure["message"].get<std::string>().substr(0, c.message.size()), c.message) << c.text.substr(0, 80);
    // The list loaded before still shows.
    EXPECT_EQ(snapshot(path)["configurations"].size(), 3u);
  }
  write_file(path / ".quorvalent" / "launch.json",
             json::write_compact(Json{{"schemaVersion", 1}, {"configurations", thirty_two}}));
  EXPECT_EQ(ok("debug_configurations", descriptor)["configurations"].size(), 32u);
  write_launch(path, Json::array({configuration("l", "L", "codelldb", "inside")}));
  EXPECT_EQ(ok("debug_configurations", descriptor)["configurations"].size(), 1u);
}

TEST_F(DebugSessions, ConversationFromInitializeToAStopWithStackAndVariables) {
  const auto path =
      workspace("talk", Json{{"stop", {{"threadId", 7}, {"description", nullptr}}},
                             {"threads", Json::array({Json{{"id", 1}}, Json{{"id", 7}}})},
                             {"scopes", Json::array({Json{{"variablesReference", 5}}, Json{{"variablesReference", 0}},
                                                     Json{{"variablesReference", 9}}})},
                             {"reverse", {{"type", "request"}, {"command", "runInTerminal"}, {"seq", 12}}}});
  ok("debug_toggle_breakpoint",
     Json{{"descriptor", local(path)}, {"path", (path / "prog.py").string()}, {"line", 3}, {"enabled", true}});
  const Json started = start_session(path);
  EXPECT_EQ(started["configurationId"], "fake");
  EXPECT_EQ(started["adapterId"], "codelldb");
  EXPECT_EQ(started["transport"], "local");
  const auto announced = events("debug://snapshot");
  const auto first_session = std::find_if(announced.begin(), announced.end(),
                                          [](const auto& event) { return !event.payload["sessions"].empty(); });
  ASSERT_NE(first_session, announced.end());
  EXPECT_EQ(first_session->payload["sessions"][0]["status"], "starting");

  const Json paused = session_when(path, [](const Json& s) { return s["variables"].size() == 2; });
  EXPECT_EQ(paused["status"], "paused");
  // The description member is there, so the reason is not looked at.
  EXPECT_EQ(paused["stoppedReason"], "pausado");
  // The stopped thread's stack, not the first listed thread's.
  ASSERT_EQ(paused["stackFrames"].size(), 1u);
  EXPECT_EQ(paused["stackFrames"][0]["id"], 107);
  EXPECT_EQ(paused["activeFrameId"], 107);

  const std::vector<Json> messages = received(path);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(json::write_compact(messages[0]),
            R"({"arguments":{"adapterID":"codelldb","clientID":"quorvalent","clientName":"Quorvalent",)"
            R"("columnsStartAt1":true,"linesStartAt1":true,"locale":"pt-BR","pathFormat":"path",)"
            R"("supportsRunInTerminalRequest":false,"supportsVariablePaging":true,"supportsVariableType":true},)"
            R"("command":"initialize","seq":1,"type":"request"})");
  EXPECT_EQ(messages[1]["command"], "launch");
  EXPECT_EQ(messages[1]["seq"], 2);
  EXPECT_EQ(messages[1]["arguments"], (Json{{"args", Json::array()},
                                            {"console", "internalConsole"},
                                            {"cwd", path.string()},
                                            {"noDebug", false},
                                            {"program", (path / "prog.py").string()},
                                            {"stopOnEntry", false}}));
  // The refusal of the adapter's own request took one number.
  const Json refusal = messages[2];
  EXPECT_EQ(refusal, (Json{{"command", "runInTerminal"},
                           {"message", "O Quorvalent não permite requests reversos deste adapter."},
                           {"request_seq", 12},
                           {"seq", 3},
                           {"success", false},
                           {"type", "response"}}));
  const auto breakpoints = received_command(path, "setBreakpoints");
  ASSERT_EQ(breakpoints.size(), 1u);
  EXPECT_EQ(breakpoints[0]["arguments"], (Json{{"breakpoints", Json::array({Json{{"line", 3}}})},
                                               {"source", {{"path", (path / "prog.py").string()}}},
                                               {"sourceModified", false}}));
  EXPECT_EQ(received_command(path, "stackTrace")[0]["arguments"],
            (Json{{"levels", 200}, {"startFrame", 0}, {"threadId", 7}}));
  // The stop reached the adapter before the first threads answer, so the
  // stack may be asked twice; each time for the scopes 5 and 9.
  const auto variables = received_command(path, "variables");
  ASSERT_GE(variables.size(), 2u);
  EXPECT_EQ(variables[0]["arguments"], (Json{{"count", 1000}, {"start", 0}, {"variablesReference", 5}}));
  EXPECT_EQ(variables[1]["arguments"]["variablesReference"], 9);

  const std::string id = started["sessionId"];
  // A frame that is not listed is refused and nothing is queued.
  EXPECT_EQ(error("debug_select_frame", Json{{"sessionId", id}, {"frameId", 1}})["message"],
            "O frame selecionado não pertence à sessão.");
  const std::size_t scopes = received_command(path, "scopes").size();
  EXPECT_EQ(ok("debug_select_frame", Json{{"sessionId", " " + id + "\n"}, {"frameId", 107}}), nullptr);
  EXPECT_TRUE(eventually([&] { return received_command(path, "scopes").size() == scopes + 1; }));
  EXPECT_EQ(received_command(path, "scopes").back()["arguments"], (Json{{"frameId", 107}}));
  EXPECT_EQ(error("debug_load_variables", Json{{"sessionId", "none"}, {"variablesReference", 0}})["message"],
            "A referência de variáveis é inválida.");
  EXPECT_EQ(ok("debug_load_variables", Json{{"sessionId", id}, {"variablesReference", 77}}), nullptr);
  // The scopes answer for frame 107 loads its own variables too, and may
  // arrive before or after this request: any of them may be the last.
  EXPECT_TRUE(eventually([&] {
    const auto asked = received_command(path, "variables");
    return std::any_of(asked.begin(), asked.end(),
                       [](const Json& request) { return request["arguments"]["variablesReference"] == 77; });
  }));

  // A step runs and stops again on the same thread.
  EXPECT_EQ(ok("debug_action", Json{{"sessionId", id}, {"action", "next"}}), nullptr);
  EXPECT_TRUE(eventually([&] { return !received_command(path, "next").empty(); }));
  EXPECT_EQ(received_command(path, "next")[0]["arguments"], (Json{{"threadId", 7}}));
  EXPECT_FALSE(call("debug_action", Json{{"sessionId", id}, {"action", "Next"}}).ok);
  // The step's stop is fetched whole before the program goes on.
  session_when(path, [](const Json& s) { return s["stoppedReason"] == "step" && s["variables"].size() == 2; });

  ok("debug_action", Json{{"sessionId", id}, {"action", "continue"}});
  const Json ended = session_when(path, [](const Json& s) { return s["status"] == "terminated"; });
  EXPECT_TRUE(ended["stackFrames"].empty());
  EXPECT_EQ(ended["error"], nullptr);
}

// The answer to a stop's stack that comes once the program ran on (the
// adapter answers in its own time) is no stack of the program any more: a
// session that runs or has ended shows none.
TEST_F(DebugSessions, AStackAnsweredAfterTheProgramRanOnIsNotShown) {
  const auto path = workspace("late", Json{{"stop", {{"threadId", 1}}}, {"late_stacks", true}});
  const std::string id = start_session(path)["sessionId"];
  session_when(path, [](const Json& s) { return s["status"] == "paused" && s["stackFrames"].size() == 1; });
  const std::size_t asked = received_command(path, "stackTrace").size();

  ok("debug_action", Json{{"sessionId", id}, {"action", "next"}});
  EXPECT_TRUE(eventually([&] { return received_command(path, "stackTrace").size() > asked; }));
  ok("debug_action", Json{{"sessionId", id}, {"action", "continue"}});
  const Json ended = session_when(path, [](const Json& s) { return s["status"] == "terminated"; });
  EXPECT_TRUE(ended["stackFrames"].empty()) << ended.dump();
  EXPECT_TRUE(ended["variables"].empty()) << ended.dump();
  EXPECT_EQ(ended["activeFrameId"], nullptr);
}

TEST_F(DebugSessions, DisconnectEndsWhenTheAdapterClosesAndFreesTheSlot) {
  const auto path = workspace("disconnect", Json{{"output", Json::array({"one\n", "two\n"})}});
  const std::string id = start_session(path)["sessionId"];
  session_when(path, [](const Json& s) { return s["output"].size() == 2; });
  // Output that came within one interval is shown together, and the last of
  // it is never left unshown.
  EXPECT_TRUE(eventually([&] {
    const auto sent = events("debug://snapshot");
    return !sent.empty() && !sent.back().payload["sessions"].empty() &&
           sent.back().payload["sessions"][0]["output"].size() == 2;
  }));
  ok("debug_action", Json{{"sessionId", id}, {"action", "disconnect"}});
  const Json ended = session_when(path, [](const Json& s) { return s["status"] == "error"; });
  EXPECT_EQ(ended["error"], "O adapter de debug encerrou a saída padrão.");
  EXPECT_EQ(received_command(path, "disconnect")[0]["arguments"],
            (Json{{"restart", false}, {"terminateDebuggee", true}}));
  EXPECT_EQ(ended["output"][1], (Json{{"sequence", 1}, {"category", "stdout"}, {"text", "two\n"}}));
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
  EXPECT_EQ(error("debug_action", Json{{"sessionId", id}, {"action", "pause"}})["message"],
            "A sessão de debug não está mais disponível.");
  // An ended session no longer blocks a new one.
  EXPECT_NE(start_session(path)["sessionId"], id);
}

TEST_F(DebugSessions, ClosingTheApplicationMidSessionStopsTheAdapterAndTellsNobodyAfterwards) {
  // Output keeps the driver busy while the application goes.
  Json output = Json::array();
  for (int i = 0; i < 200; ++i) output.push_back("line " + std::to_string(i) + "\n");
  const auto path = workspace("exit", Json{{"stop", Json::object()}, {"output", output}});
  start_session(path);
  session_when(path, [](const Json& s) { return s["status"] == "paused"; });
  const std::shared_ptr<DevProcessRegistry> processes = app_->state->get<DevProcessRegistry>();
  on_main([&] { app_.reset(); });
  const std::size_t told = host_.events().size();
  EXPECT_TRUE(eventually([&] { return processes->size() == 0; }));
  EXPECT_FALSE(eventually([&] { return host_.events().size() != told; }, 200ms));
}

TEST_F(DebugSessions, StartFailuresLeaveTheSessionTerminatedAndNoProcess) {
  override_wait("debug.ready", 500ms);
  const struct {
    Json script;
    std::string message;
  } cases[] = {
      {Json{{"initialize", "refuse"}}, "O adapter de debug recusou a operação: sem suporte"},
      {Json{{"initialize", "refuse-string"}}, "O adapter de debug recusou a operação: resposta DAP sem detalhe"},
      {Json{{"initialize", "close"}}, "O adapter de debug encerrou a saída padrão."},
      {Json{{"initialize", "silent"}}, "O servidor não respondeu a tempo."},
      {Json{{"raw", Json::array({"Content-Length: 0\r\n\r\n"})}}, "Mensagem DAP inválida: "},
      {Json{{"raw", Json::array({"Content-Length: 8388609\r\n\r\n"})}}, "A mensagem DAP excede o limite permitido."},
      {Json{{"raw", Json::array({"X-Other: 1\r\n\r\n"})}}, "A mensagem DAP não possui Content-Length."},
      {Json{{"raw", Json::array({"Content-Length: 2\n\n{}"})}}, "A mensagem DAP não possui Content-Length."},
      {Json{{"raw", Json::array({"X: " + std::string(9000, 'a')})}}, "Header DAP excede o limite."},
      {Json{{"raw", Json::array({"Content-Length: 2\r\n"})}, {"initialize", "close"}}, "Header DAP truncado."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = workspace("fail" + std::to_string(n++), c.script);
    const Json failure = error("debug_start", Json{{"descriptor", local(path)}, {"configurationId", "fake"}});
    EXPECT_EQ(failure["message"].get<std::string>().substr(0, c.message.size()), c.message) << c.script.dump();
    if (c.message == "O servidor não respondeu a tempo.") {
      EXPECT_EQ(failure["suggestion"], "Verifique se o adapter DAP configurado está instalado e responde via stdio.");
    }
    EXPECT_EQ(snapshot(path)["sessions"][0]["status"], "terminated") << c.script.dump();
    EXPECT_TRUE(eventually([&] { return processes() == 0; })) << c.script.dump();
  }
}

TEST_F(DebugSessions, SplitAndLargeFramesAndStandardErrorFloods) {
  const auto path = workspace("frames", Json{{"split", 3}, {"big_output", 8000000}, {"stderr_bytes", 600000}});
  start_session(path);
  const Json session =
      session_when(path, [](const Json& s) { return s["outputTruncated"] == true && s["status"] == "running"; });
  std::size_t bytes = 0;
  for (const Json& entry : session["output"]) {
    bytes += entry["text"].get<std::string>().size();
    EXPECT_LE(entry["text"].get<std::string>().size(), 16384u);
  }
  EXPECT_LE(bytes, 524288u);
  // The oldest entries went; their numbers are not given again.
  EXPECT_GT(session["output"][0]["sequence"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(session["status"], "running");
}

TEST_F(DebugSessions, UnverifiedBreakpointsAndRefusedRequestsBecomeTheSessionError) {
  const auto path = workspace("verify", Json{{"verify", false}, {"fail", Json::array({"threads"})}});
  ok("debug_toggle_breakpoint",
     Json{{"descriptor", local(path)}, {"path", (path / "prog.py").string()}, {"line", 10}, {"enabled", true}});
  ok("debug_toggle_breakpoint",
     Json{{"descriptor", local(path)}, {"path", (path / "prog.py").string()}, {"line", 3}, {"enabled", true}});
  start_session(path);
  const Json failed = session_when(path, [](const Json& s) { return s["error"] == "falhou threads"; });
  EXPECT_EQ(failed["status"], "running");
  const auto& events = this->events("debug://snapshot");
  bool unverified = false;
  for (const auto& event : events) {
    const Json& sessions = event.payload["sessions"];
    if (!sessions.empty() &&
        sessions[0]["error"] == "Breakpoint não verificado em " + (path / "prog.py").string() + ":10.") {
      unverified = true;
    }
  }
  EXPECT_TRUE(unverified);
}

TEST_F(DebugSessions, BreakpointsAreCheckedStoredSortedAndSentToLiveSessions) {
  const auto path = workspace("points");
  const auto other = workspace("points-other");
  const std::string id = start_session(path)["sessionId"];
  session_when(path, [](const Json& s) { return s["status"] == "running"; });
  start_session(other);
  session_when(other, [](const Json& s) { return s["status"] == "running"; });
  auto toggle = [&](const std::string& file, std::uint32_t line, bool enabled) {
    return call("debug_toggle_breakpoint",
                Json{{"descriptor", local(path)}, {"path", file}, {"line", line}, {"enabled", enabled}});
  };
  const std::string b = (path / "b.py").string();
  const std::string a = (path / "a.py").string();
  const std::string outside = path.string() + "2/a.py";
  const struct {
    std::string file;
    std::uint32_t line;
    std::string message;
  } refused[] = {
      {a, 0, "A linha do breakpoint é inválida."},
      {a, 10000001, "A linha do breakpoint é inválida."},
      {outside, 0, "Permissão negada ao acessar \"" + outside + "\"."},
      {"/etc/passwd", 1, "Permissão negada ao acessar \"/etc/passwd\"."},
      {"", 1, "Permissão negada ao acessar \"\"."},
  };
  for (const auto& c : refused) EXPECT_EQ(toggle(c.file, c.line, true).value["message"], c.message) << c.file;
  EXPECT_TRUE(toggle(b, 2, true).ok);
  EXPECT_TRUE(toggle("  " + a + " ", 10, true).ok);
  const test::CallAnswer last = toggle(a, 9, true);
  ASSERT_TRUE(last.ok);
  const Json& points = last.value["breakpoints"];
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0]["path"], a);
  EXPECT_EQ(points[0]["line"], 9);
  EXPECT_EQ(points[1]["line"], 10);
  EXPECT_EQ(points[2]["path"], b);
  EXPECT_EQ(toggle(a, 10000000, true).value["breakpoints"].size(), 4u);

  // The running session heard of each file; the other workspace's did not.
  EXPECT_TRUE(eventually([&] {
    const auto sent = received_command(path, "setBreakpoints");
    return !sent.empty() && sent.back()["arguments"]["breakpoints"].size() == 3;
  }));
  EXPECT_TRUE(received_command(other, "setBreakpoints").empty());

  // Clearing the last line of a file removes it and clears it in the adapter.
  EXPECT_EQ(toggle(b, 2, false).value["breakpoints"].size(), 3u);
  EXPECT_TRUE(eventually([&] {
    const auto sent = received_command(path, "setBreakpoints");
    return sent.back()["arguments"]["source"]["path"] == b && sent.back()["arguments"]["breakpoints"].empty();
  }));
  EXPECT_TRUE(toggle(b, 5, false).ok);

  // The caps: 256 lines a file, then 2,000 a workspace, tested first.
  for (std::uint32_t line = 1; line <= 256; ++line) ASSERT_TRUE(toggle(b, line, true).ok) << line;
  EXPECT_EQ(toggle(b, 257, true).value["message"], "O limite de breakpoints deste arquivo foi atingido.");
  EXPECT_TRUE(toggle(b, 256, true).ok);
  // The rest of the 2,000 is put in the store directly.
  const std::string workspace_id = snapshot(path)["workspaceId"];
  app_->state->get<DebugManager>()->breakpoints.write([&](DebugBreakpointStore& store) {
    auto& files = store[workspace_id];
    for (std::uint32_t line = 1; line <= 2000 - 3 - 256; ++line) files[(path / "f.py").string()].insert(line);
  });
  EXPECT_EQ(toggle(b, 1, true).value["message"], "O limite de breakpoints deste workspace foi atingido.");
  EXPECT_TRUE(toggle(b, 1, false).ok);
  EXPECT_TRUE(toggle(b, 1, true).ok);
  EXPECT_TRUE(ok("debug_stop", Json{{"sessionId", id}}));
}

TEST_F(DebugSessions, SessionsBelongToTheWindowThatStartedThem) {
  const auto path = workspace("owned");
  const std::string id = start_session(path, "fake", "workspace-1")["sessionId"];
  session_when(path, [](const Json& s) { return s["status"] == "running"; });
  EXPECT_EQ(ok("debug_stop", Json{{"sessionId", id}}, "main"), false);
  EXPECT_EQ(error("debug_action", Json{{"sessionId", id}, {"action", "pause"}}, "main")["message"],
            "\"sessão de debug\" não foi encontrado.");
  EXPECT_EQ(ok("debug_action", Json{{"sessionId", id}, {"action", "pause"}}, "workspace-1"), nullptr);
  EXPECT_EQ(ok("debug_stop", Json{{"sessionId", "unknown"}}), false);

  on_main([&] { host_.close_window("workspace-1"); });
  const Json ended = session_when(path, [](const Json& s) { return s["status"] == "terminated"; });
  EXPECT_EQ(ended["error"], nullptr);
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
}

TEST_F(DebugSessions, OneActiveSessionPerWorkspaceUnderConcurrentStarts) {
  const auto path = workspace("race");
  const Json args{{"descriptor", local(path)}, {"configurationId", "fake"}};
  auto first = start("debug_start", args);
  auto second = start("debug_start", args);
  const test::CallAnswer a = first.get();
  const test::CallAnswer b = second.get();
  EXPECT_NE(a.ok, b.ok) << a.value.dump() << b.value.dump();
  const Json& refused = a.ok ? b.value : a.value;
  EXPECT_EQ(refused["message"], "Já existe uma sessão de debug ativa neste workspace.");
  EXPECT_EQ(snapshot(path)["sessions"].size(), 1u);
  EXPECT_TRUE(eventually([&] { return processes() == 1; }));
}

TEST_F(DebugSessions, RevokedTrustStopsSessionsAndDropsWhatWasLoaded) {
  const auto path = workspace("revoked");
  const std::string workspace_id = trust_local(path);
  ok("debug_configurations", Json{{"descriptor", local(path)}});
  ok("debug_toggle_breakpoint",
     Json{{"descriptor", local(path)}, {"path", (path / "prog.py").string()}, {"line", 1}, {"enabled", true}});
  start_session(path);
  ok("workspace_trust_revoke", Json{{"workspaceId", workspace_id}});
  EXPECT_TRUE(eventually([&] { return processes() == 0; }));
  // Untrusted now: the snapshot command shows nothing; the state itself holds
  // the stopped session only.
  EXPECT_EQ(snapshot(path)["sessions"], Json::array());
  const DebugWorkspaceSnapshot held = build_debug_snapshot(*app_->state->get<DebugManager>(), workspace_id);
  ASSERT_EQ(held.sessions.size(), 1u);
  EXPECT_EQ(held.sessions[0].status, DebugSessionStatus::Terminated);
  EXPECT_TRUE(held.configurations.empty());
  EXPECT_TRUE(held.breakpoints.empty());
}

TEST_F(DebugSessions, StartRefusalsBeforeAnyProcess) {
  const auto path = workspace("refusals");
  EXPECT_EQ(error("debug_start", Json{{"descriptor", local(path)}, {"configurationId", "FAKE"}})["message"],
            "Configuração de debug não encontrada.");
  const auto untrusted = folder("untrusted");
  EXPECT_EQ(error("debug_start", Json{{"descriptor", local(untrusted)}, {"configurationId", "fake"}})["kind"],
            "workspace_untrusted");
  const Json filtered = snapshot(untrusted);
  EXPECT_EQ(filtered["configurations"], Json::array());
  start_session(path, "\t fake \n");
  EXPECT_EQ(error("debug_start", Json{{"descriptor", local(path)}, {"configurationId", "fake"}})["message"],
            "Já existe uma sessão de debug ativa neste workspace.");
  EXPECT_EQ(processes(), 1u);
}

}  // namespace
}  // namespace qv

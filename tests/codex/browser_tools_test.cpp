// The agent's browser tools on a real headless Chromium with loopback pages:
// the grant and its binding command, inspection, clicks, typing (never into
// a password field), keys and navigation, all through the installed tool
// dispatcher.
#include <gtest/gtest.h>

#include "browser_fixture.h"
#include "codex/codex_manager.h"
#include "json/parse.h"
#include "state/app_state.h"

namespace qv::test {
namespace {

constexpr std::string_view kPage =
    R"(<!doctype html><html><head><title>start</title></head><body><main>
<h1>Agent page</h1>
<button id="go" onclick="document.title='clicked'">Press	me
now</button>
<input id="name" type="text" value="old" aria-label="Name">
<input id="secret" type="PassWord" aria-label="Secret">
<a href="/two">next</a>
</main></body></html>)";

// Fields that hand the focus elsewhere once they get it or on a Backspace,
// and fields reached through shadow roots and a frame.
constexpr std::string_view kFocusPage =
    R"(<!doctype html><html><head><title>focus</title></head><body>
<input id="bait" value="b"><input id="pw" type="password">
<input id="late" value="l"><input id="pw2" type="password">
<input id="away" value="a"><input id="plain" value="p">
<div id="open"></div><div id="closed"></div>
<div id="editor" contenteditable="true">old <b>text</b></div><textarea id="area">two
lines</textarea><input id="fixed" readonly value="r">
<iframe id="frame" srcdoc="<input id=inner value=i>"></iframe>
<script>
const byId = (id) => document.getElementById(id);
byId('bait').addEventListener('focus', () => byId('pw').focus());
byId('late').addEventListener('keydown', (e) => { if (e.key === 'Backspace') byId('pw2').focus(); });
byId('away').addEventListener('focus', () => byId('plain').focus());
byId('open').attachShadow({mode: 'open'}).innerHTML = '<input id=s value=s>';
const closed = byId('closed').attachShadow({mode: 'closed'});
closed.innerHTML = '<input id=c value=c>';
window.closedInput = closed.getElementById('c');
</script></body></html>)";

// A task loop that hands the focus back and forth between a text field and
// a password field, so that it moves between any two calls to the page.
constexpr std::string_view kFlippingPage =
    R"(<!doctype html><html><head><title>flip</title></head><body>
<input id="field" value=""><input id="pw" type="password" value="keep">
<script>
const field = document.getElementById('field');
const pw = document.getElementById('pw');
const channel = new MessageChannel();
let flip = false;
channel.port1.onmessage = () => {
  flip = !flip;
  (flip ? pw : field).focus();
  channel.port2.postMessage(0);
};
channel.port2.postMessage(0);
</script></body></html>)";

// Fields that the page turns into password fields while the text is on its
// way: one per event that reaches the page before the text lands, with the
// page's listener on the field itself (after the tool's own, which sit on
// the window), on the window ahead of the tool's, or there and keeping the
// event from the tool's, and one per way of typing. The ids read
// "<event>-<place>-<replace>".
constexpr std::string_view kSwitchingPage =
    R"(<!doctype html><html><head><title>switch</title></head><body>
<script>
for (const on of ['keydown', 'beforeinput', 'textInput']) {
  for (const at of ['field', 'window', 'stop']) {
    for (const replace of ['false', 'true']) {
      const input = document.createElement('input');
      input.id = on + '-' + at + '-' + replace;
      input.value = 'old';
      document.body.append(input);
      const hide = (event) => {
        if (event.target !== input) return;
        input.type = 'password';
        if (at === 'stop') event.stopImmediatePropagation();
      };
      if (at === 'field') input.addEventListener(on, hide);
      else window.addEventListener(on, hide, true);
    }
  }
}
</script></body></html>)";

class BrowserToolsTest : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    if (IsSkipped() || HasFailure()) return;
    server_ = std::make_unique<ScriptedHttpServer>(
        [](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& c) {
          if (request.target.starts_with("/buttons/")) {
            // /buttons/<n>: a page of n buttons and nothing else to report.
            const int count = std::stoi(request.target.substr(9));
            std::string page = "<!doctype html><title>b</title><body>";
            for (int i = 0; i < count; ++i) page += "<button>b" + std::to_string(i) + "</button>";
            c.respond(200, page + "</body>", {{"Content-Type", "text/html"}});
          } else if (request.target.starts_with("/switch")) {
            c.respond(200, std::string(kSwitchingPage), {{"Content-Type", "text/html"}});
          } else if (request.target.starts_with("/flip")) {
            c.respond(200, std::string(kFlippingPage), {{"Content-Type", "text/html"}});
          } else if (request.target.starts_with("/focus")) {
            c.respond(200, std::string(kFocusPage), {{"Content-Type", "text/html"}});
          } else if (request.target.starts_with("/two")) {
            c.respond(200, "<title>two</title><p>second</p>", {{"Content-Type", "text/html"}});
          } else {
            c.respond(200, std::string(kPage), {{"Content-Type", "text/html"}});
          }
        });
    record_codex_conversation_owner(codex(), "t", "main", std::nullopt, false);
  }
  void TearDown() override {
    BrowserFixture::TearDown();
    server_.reset();
  }

  CodexManager& codex() { return *app_->state->get<CodexManager>(); }

  // The answer the program would get for this call.
  Json tool(const std::string& name, Json arguments = Json::object(), const std::string& thread = "t") {
    Json params = Json{{"namespace", "quorvalent"}, {"tool", name}, {"threadId", thread}, {"arguments", arguments}};
    const CodexToolDispatcher dispatcher = codex().tool_dispatcher();
    return off_main([dispatcher, params]() -> Json {
      try {
        return dispatcher(params);
      } catch (const AppError& error) {
        // What the session answers, with the error's fields beside it.
        Json failed = Json::object();
        to_json_fields(failed, error);
        failed["contentItems"] =
            Json::array({Json{{"text", error.message + (error.suggestion ? " " + *error.suggestion : "")}}});
        failed["success"] = false;
        return failed;
      }
    });
  }
  Json result(const std::string& name, Json arguments = Json::object()) {
    const Json answer = tool(name, std::move(arguments));
    EXPECT_EQ(answer["success"], true) << name << ": " << answer.dump();
    if (answer["success"] != true) return Json();
    return json::parse(answer["contentItems"][0]["text"].get<std::string>());
  }
  std::string evaluate(const std::string& session, const std::string& expression) {
    const Json reply = cdp(session, "Runtime.evaluate", Json{{"expression", expression}, {"returnByValue", true}});
    return reply["result"]["value"].is_string() ? reply["result"]["value"].get<std::string>() : reply.dump();
  }
  // A page opened and bound to conversation "t"; the session id.
  std::string bound_page() {
    const std::string id = open(server_->url("/page"));
    wait_for_capture(id, loaded("/page"));
    ok("codex_set_browser_control", Json{{"threadId", "t"}, {"browserSessionId", id}, {"enabled", true}});
    return id;
  }
  std::uint64_t node_named(const Json& inspected, const std::string& role, const std::string& name) {
    for (const Json& node : inspected["accessibleNodes"]) {
      if (node["role"] == role && node["name"] == name && node["backendDomNodeId"].is_number()) {
        return node["backendDomNodeId"].get<std::uint64_t>();
      }
    }
    ADD_FAILURE() << "no " << role << " " << name << " in " << inspected["accessibleNodes"].dump();
    return 0;
  }

  std::unique_ptr<ScriptedHttpServer> server_;
};

TEST_F(BrowserToolsTest, TheGrantComesFirstAndNamesOneSessionOfTheWindow) {
  for (const char* name : {"browser_inspect", "browser_zoom"}) {
    const Json refused = tool(name);
    EXPECT_EQ(refused["success"], false) << name;
    EXPECT_EQ(refused["kind"], "permission_denied") << name;
  }
  const std::string elsewhere = open(server_->url("/page"), "workspace-1");
  const std::string mine = open(server_->url("/page"));
  EXPECT_EQ(error("codex_set_browser_control", Json{{"threadId", "t"}, {"browserSessionId", ""}, {"enabled", true}}),
            "Selecione uma sessão do navegador.");
  EXPECT_EQ(error("codex_set_browser_control", Json{{"threadId", "t"}, {"enabled", true}}),
            "Selecione uma sessão do navegador.");
  // Another window's session is unknown here, before the conversation is looked
  // at.
  EXPECT_EQ(error("codex_set_browser_control",
                  Json{{"threadId", "nobody"}, {"browserSessionId", elsewhere}, {"enabled", true}}),
            "\"sessão do navegador\" não foi encontrado.");
  record_codex_conversation_owner(codex(), "theirs", "workspace-1", std::nullopt, false);
  EXPECT_EQ(
      call("codex_set_browser_control", Json{{"threadId", "theirs"}, {"browserSessionId", mine}, {"enabled", true}})
          .value["kind"],
      "permission_denied");
  EXPECT_FALSE(codex_policy_of(codex(), "theirs")->browser_control);

  ok("codex_set_browser_control", Json{{"threadId", "t"}, {"browserSessionId", elsewhere + "x"}, {"enabled", false}});
  ok("codex_set_browser_control", Json{{"threadId", "t"}, {"browserSessionId", mine}, {"enabled", true}});
  EXPECT_EQ(codex_policy_of(codex(), "t")->browser_session_id, mine);
  const Json unknown = tool("browser_zoom");
  EXPECT_EQ(unknown["contentItems"][0]["text"], "Ferramenta de navegador desconhecida.");
  ok("codex_set_browser_control", Json{{"threadId", "t"}, {"browserSessionId", "ignored"}, {"enabled", false}});
  EXPECT_FALSE(codex_policy_of(codex(), "t")->browser_session_id);
  EXPECT_EQ(tool("browser_inspect")["kind"], "permission_denied");
}

TEST_F(BrowserToolsTest, InspectClickTypeAndKeys) {
  const std::string id = bound_page();
  const Json inspected = result("browser_inspect");
  EXPECT_EQ(inspected["session"]["id"], id);
  EXPECT_EQ(inspected["truncated"], false);
  EXPECT_TRUE(inspected["redactions"].is_array());
  // Only the listed roles appear.
  const std::uint64_t button = node_named(inspected, "button", "Press me now");
  const std::uint64_t name = node_named(inspected, "textbox", "Name");
  const std::uint64_t secret = node_named(inspected, "textbox", "Secret");
  (void)node_named(inspected, "heading", "Agent page");
  for (const Json& node : inspected["accessibleNodes"]) {
    EXPECT_NE(node["role"], "generic");
    EXPECT_NE(node["role"], "RootWebArea");
  }

  EXPECT_EQ(result("browser_click", Json{{"backendDomNodeId", button}}),
            json::parse(R"({"backendDomNodeId":)" + std::to_string(button) + R"(,"clicked":true})"));
  EXPECT_EQ(evaluate(id, "document.title"), "clicked");

  EXPECT_EQ(result("browser_type", Json{{"backendDomNodeId", name}, {"text", "novo"}}),
            json::parse(R"({"characters":4,"typed":true})"));
  EXPECT_EQ(evaluate(id, "document.getElementById('name').value"), "novo");
  (void)result("browser_type", Json{{"backendDomNodeId", name}, {"text", "+"}, {"replace", false}});
  EXPECT_EQ(evaluate(id, "document.getElementById('name').value"), "novo+");
  // Only the JSON false keeps the old text.
  (void)result("browser_type", Json{{"backendDomNodeId", name}, {"text", "x"}, {"replace", "false"}});
  EXPECT_EQ(evaluate(id, "document.getElementById('name').value"), "x");

  // The type value is matched whatever its letter case.
  const Json refused = tool("browser_type", Json{{"backendDomNodeId", secret}, {"text", "hunter2"}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["contentItems"][0]["text"].get<std::string>().rfind(
                "Permissão negada ao acessar \"O Codex não pode preencher "
                "campos de senha.\".",
                0),
            0u);
  EXPECT_EQ(evaluate(id, "document.getElementById('secret').value"), "");

  const std::pair<Json, const char*> bad_arguments[] = {
      {Json{{"backendDomNodeId", 12.5}, {"text", "a"}}, "Informe backendDomNodeId retornado por browser_inspect."},
      {Json{{"backendDomNodeId", -3}, {"text", "a"}}, "Informe backendDomNodeId retornado por browser_inspect."},
      {Json{{"backendDomNodeId", "12"}, {"text", "a"}}, "Informe backendDomNodeId retornado por browser_inspect."},
      {Json{{"backendDomNodeId", name}},
       "Resposta do Codex sem o campo text. Tente novamente ou reinicie o "
       "Quorvalent."},
      {Json{{"backendDomNodeId", name}, {"text", std::string(4001, 'a')}},
       "O texto para digitação excede 4.000 caracteres."},
  };
  for (const auto& [arguments, message] : bad_arguments) {
    EXPECT_EQ(tool("browser_type", arguments)["contentItems"][0]["text"], message) << arguments.dump();
  }
  std::string accented;
  for (int i = 0; i < 4000; ++i) accented += "é";
  EXPECT_EQ(result("browser_type", Json{{"backendDomNodeId", name}, {"text", accented}})["characters"], 4000);

  for (const char* key : {"enter", "Delete", "PageDown", "F5"}) {
    EXPECT_EQ(tool("browser_press_key", Json{{"key", key}})["contentItems"][0]["text"],
              "Tecla não permitida para o controle do navegador.")
        << key;
  }
  EXPECT_EQ(result("browser_press_key", Json{{"key", "Space"}}), json::parse(R"({"key":"Space","pressed":true})"));
}

TEST_F(BrowserToolsTest, TypingGoesOnlyIntoTheTargetWhereverTheFocusIsMoved) {
  const std::string id = open(server_->url("/focus"));
  wait_for_capture(id, loaded("/focus"));
  ok("codex_set_browser_control", Json{{"threadId", "t"}, {"browserSessionId", id}, {"enabled", true}});
  const auto node_of = [&](const std::string& expression) -> std::uint64_t {
    const Json object = cdp(id, "Runtime.evaluate", Json{{"expression", expression}});
    const Json described = cdp(id, "DOM.describeNode", Json{{"objectId", object["result"]["objectId"]}});
    return described["node"]["backendNodeId"].get<std::uint64_t>();
  };
  const struct {
    const char* target;
    bool replace;
    bool typed;
    const char* value;  // where the text must land, or stay away from
  } cases[] = {
      {"byId('bait')", true, false, "byId('pw').value"},
      {"byId('bait')", false, false, "byId('pw').value"},
      {"byId('late')", true, false, "byId('pw2').value"},
      {"byId('away')", true, false, "byId('plain').value"},
      {"byId('open').shadowRoot.getElementById('s')", true, true, "byId('open').shadowRoot.getElementById('s').value"},
      {"window.closedInput", true, true, "window.closedInput.value"},
      {"byId('editor')", true, true, "byId('editor').textContent"},
      {"byId('area')", true, true, "byId('area').value"},
      {"byId('frame').contentDocument.getElementById('inner')", true, true,
       "byId('frame').contentDocument.getElementById('inner').value"},
  };
  for (const auto& c : cases) {
    const Json answer = tool("browser_type", Json{{"backendDomNodeId", node_of(c.target)}, {"text", "typed-text"},
                                                  {"replace", c.replace}});
    EXPECT_EQ(answer["success"], c.typed) << c.target << ": " << answer.dump();
    if (!c.typed) {
      EXPECT_EQ(answer["kind"], "permission_denied") << c.target;
      EXPECT_EQ(evaluate(id, c.value).find("typed-text"), std::string::npos) << c.target << c.replace;
    } else {
      EXPECT_EQ(evaluate(id, c.value), "typed-text") << c.target;
    }
  }
  // A field that takes no text is not answered as typed.
  for (const bool replace : {true, false}) {
    EXPECT_EQ(result("browser_type", Json{{"backendDomNodeId", node_of("byId('fixed')")}, {"text", "x"},
                                          {"replace", replace}}),
              json::parse(R"({"characters":1,"typed":false})"));
    EXPECT_EQ(evaluate(id, "byId('fixed').value"), "r");
  }
}

TEST_F(BrowserToolsTest, AFocusFlippedBetweenCallsNeverTakesTheText) {
  const std::string id = open(server_->url("/flip"));
  wait_for_capture(id, loaded("/flip"));
  ok("codex_set_browser_control", Json{{"threadId", "t"}, {"browserSessionId", id}, {"enabled", true}});
  const Json object = cdp(id, "Runtime.evaluate", Json{{"expression", "document.getElementById('field')"}});
  const Json described = cdp(id, "DOM.describeNode", Json{{"objectId", object["result"]["objectId"]}});
  const std::uint64_t field = described["node"]["backendNodeId"].get<std::uint64_t>();
  const std::string field_value = "document.getElementById('field').value";
  const std::string pw_value = "document.getElementById('pw').value";

  for (const auto& [replace, calls] : {std::pair{false, 30}, std::pair{true, 15}}) {
    std::string expected = evaluate(id, field_value);
    int typed = 0;
    int refused = 0;
    for (int i = 0; i < calls; ++i) {
      const std::string text = (replace ? "<r" : "<a") + std::to_string(i) + ">";
      const Json answer =
          tool("browser_type", Json{{"backendDomNodeId", field}, {"text", text}, {"replace", replace}});
      const std::string now = evaluate(id, field_value);
      // The password field is never typed into nor emptied.
      ASSERT_EQ(evaluate(id, pw_value), "keep") << "call " << i << " replace " << replace << ": " << answer.dump();
      if (answer["success"] == true) {
        const Json body = json::parse(answer["contentItems"][0]["text"].get<std::string>());
        if (body["typed"] == true) {
          // What is answered as typed is in the field, all of it.
          ++typed;
          expected = replace ? text : expected + text;
          EXPECT_EQ(now, expected) << "call " << i << " replace " << replace;
        }
      } else {
        ++refused;
        EXPECT_EQ(answer["kind"], "permission_denied") << answer.dump();
        EXPECT_EQ(now.find(text), std::string::npos) << "call " << i << " replace " << replace;
      }
      expected = now;
    }
    RecordProperty(replace ? "typed_replace" : "typed_append", typed);
    RecordProperty(replace ? "refused_replace" : "refused_append", refused);
  }
}

TEST_F(BrowserToolsTest, AFieldTurnedIntoAPasswordFieldWhileTypingNeverTakesTheText) {
  const std::string id = open(server_->url("/switch"));
  wait_for_capture(id, loaded("/switch"));
  ok("codex_set_browser_control", Json{{"threadId", "t"}, {"browserSessionId", id}, {"enabled", true}});
  const auto node_of = [&](const std::string& field) -> std::uint64_t {
    const Json object = cdp(id, "Runtime.evaluate", Json{{"expression", "document.getElementById('" + field + "')"}});
    const Json described = cdp(id, "DOM.describeNode", Json{{"objectId", object["result"]["objectId"]}});
    return described["node"]["backendNodeId"].get<std::uint64_t>();
  };
  for (const char* on : {"keydown", "beforeinput", "textInput"}) {
    for (const char* at : {"field", "window", "stop"}) {
      for (const bool replace : {false, true}) {
        const std::string field = std::string(on) + "-" + at + "-" + (replace ? "true" : "false");
        const Json answer =
            tool("browser_type", Json{{"backendDomNodeId", node_of(field)}, {"text", "typed-text"}, {"replace", replace}});
        const std::string value = evaluate(id, "document.getElementById('" + field + "').value");
        const std::string type = evaluate(id, "document.getElementById('" + field + "').type");
        if (std::string_view(on) == "keydown" && !replace) {
          // Without select-all and delete no key reaches the page: the field
          // stays a text field and takes the text.
          EXPECT_EQ(answer["success"], true) << field << ": " << answer.dump();
          EXPECT_EQ(type, "text") << field;
          EXPECT_EQ(value, "oldtyped-text") << field;
          continue;
        }
        // The page did switch the field, and the text never reached it.
        EXPECT_EQ(type, "password") << field;
        EXPECT_EQ(answer["success"], false) << field << ": " << answer.dump();
        EXPECT_EQ(answer["kind"], "permission_denied") << field;
        EXPECT_EQ(answer["message"], "Permissão negada ao acessar \"O Codex não pode preencher campos de senha.\".")
            << field;
        EXPECT_EQ(value.find("typed-text"), std::string::npos) << field << ": " << value;
      }
    }
  }
}

TEST_F(BrowserToolsTest, InspectionKeepsTwoHundredNodes) {
  const std::string id = bound_page();
  struct Case {
    int buttons;
    std::size_t nodes;
    bool truncated;
  };
  // Reaching the limit counts as cut, even when nothing was left out.
  for (const Case c : {Case{250, 200, true}, Case{200, 200, true}, Case{199, 199, false}}) {
    const std::string path = "/buttons/" + std::to_string(c.buttons);
    (void)result("browser_navigate", Json{{"url", server_->url(path)}});
    wait_for_capture(id, loaded(path));
    const Json inspected = result("browser_inspect");
    EXPECT_EQ(inspected["accessibleNodes"].size(), c.nodes) << c.buttons;
    EXPECT_EQ(inspected["truncated"], c.truncated) << c.buttons;
    EXPECT_EQ(inspected["accessibleNodes"][0]["name"], "b0") << c.buttons;
  }
}

TEST_F(BrowserToolsTest, NavigationAndAClosedSession) {
  const std::string id = bound_page();
  for (const char* address : {"about:blank", "file:///etc/passwd", "plain words"}) {
    EXPECT_EQ(tool("browser_navigate", Json{{"url", address}})["contentItems"][0]["text"],
              "Somente endereços HTTP ou HTTPS podem ser abertos no navegador.")
        << address;
  }
  EXPECT_EQ(tool("browser_navigate")["contentItems"][0]["text"],
            "Resposta do Codex sem o campo url. Tente novamente ou reinicie o "
            "Quorvalent.");
  const Json navigating = result("browser_navigate", Json{{"url", server_->url("/two?token=abc&q=1")}});
  EXPECT_EQ(navigating["navigating"], true);
  EXPECT_EQ(navigating["url"], server_->url("/two?token=%5BREDACTED%5D&q=1"));
  wait_for_capture(id, loaded("/two"));
  // The page itself got the address unchanged.
  EXPECT_EQ(evaluate(id, "location.search"), "?token=abc&q=1");
  EXPECT_EQ(result("browser_back"), json::parse(R"({"accepted":true})"));
  wait_for_capture(id, loaded("/page"));
  EXPECT_EQ(result("browser_forward"), json::parse(R"({"accepted":true})"));
  wait_for_capture(id, loaded("/two"));
  EXPECT_EQ(result("browser_reload"), json::parse(R"({"accepted":true})"));
  wait_for_capture(id, loaded("/two"));

  on_main([&] {
    engine().table().close_if(
        [&](const browser::BrowserSessionEntry& entry) { return entry.record.id == id; });
  });
  const Json gone = tool("browser_inspect");
  EXPECT_EQ(gone["success"], false);
  EXPECT_EQ(gone["contentItems"][0]["text"], "\"sessão do navegador\" não foi encontrado.");
}

}  // namespace
}  // namespace qv::test

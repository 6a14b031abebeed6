// The browser's commands against real pages in the browser's own headless
// Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "browser_fixture.h"
#include "profiles/profile_store.h"
#include "shell/window_registry.h"
#include "ssh/session_registry.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotFound = "\"sessão do navegador\" não foi encontrado.";

std::string html(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><meta charset=utf-8><title>" + title + "</title></head><body>" + body +
         "</body></html>";
}

// A port nothing listens on.
std::uint16_t closed_port() {
  ScriptedHttpServer gone([](const ScriptedHttpServer::Request&, ScriptedHttpServer::Connection&) {});
  return gone.port();
}

class BrowserPages : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    if (IsSkipped() || HasFailure()) return;
    refused_ = closed_port();
    server_ = std::make_unique<ScriptedHttpServer>(
        [this](const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& connection) {
          serve(request, connection);
        });
  }

  void serve(const ScriptedHttpServer::Request& request, ScriptedHttpServer::Connection& c) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const std::vector<std::pair<std::string, std::string>> page{{"Content-Type", "text/html; charset=utf-8"}};
    if (path == "/console") {
      c.respond(200,
                html("Console page",
                     "<script>console.log('plain', 42); console.warn('careful'); console.error('bad');"
                     "console.info('fyi'); console.debug('dbg');"
                     "setTimeout(function () { throw new Error('boom'); }, 0);"
                     "fetch('/missing'); fetch('/api?token=secret123&q=hello');"
                     "fetch('http://127.0.0.1:" +
                         std::to_string(refused_) +
                         "/refused').catch(function () {});"
                         "</script>"),
                page);
    } else if (path == "/scripted") {
      c.respond(200,
                html("Scripted", "<script src='/s.js?token=tokvalue1&jwt=jwtvalue2&q=kept'></script>"
                                 "<script>fetch('/api?sig=sigvalue3');</script>"),
                page);
    } else if (path == "/s.js") {
      c.respond(200,
                "console.log('from script');\n"
                "setTimeout(function () { throw new Error('boom in script'); }, 0);\n",
                {{"Content-Type", "text/javascript"}});
    } else if (path == "/late-title") {
      // The title comes once the page's data is in, well after its load,
      // and changes again later; a frame's title is not the page's.
      c.respond(200,
                html("First", "<iframe srcdoc='<title>Frame title</title>'></iframe><script>"
                              "addEventListener('load', function () { setTimeout(function () {"
                              "fetch('/api').then(function () { document.title = ' Data \\u0007ready '; });"
                              "}, 300); });</script>"),
                page);
    } else if (path == "/missing") {
      c.respond(404, "nothing here");
    } else if (path == "/api") {
      c.respond(200, "{}", {{"Content-Type", "application/json"}});
    } else if (path == "/popup") {
      // /popup?how=...: the ways a page asks for a window of its own.
      const std::string how = request.target.substr(request.target.find('=') + 1);
      const std::string target = server_->url("/target?from=" + how);
      const std::string script =
          how == "noopener" ? "window.open('" + target + "', '_blank', 'noopener');"
          : how == "link"   ? "document.getElementById('l').click();"
                            : "window.open('" + target + "');";
      c.respond(200, html("Popup", "<a id=l target=_blank href='" + target + "'>l</a><script>" + script + "</script>"),
                page);
    } else if (path == "/target" || path == "/second") {
      if (path == "/target") ++target_requests_;
      c.respond(200, html(path == "/target" ? "Target" : "Second", "<p>here</p>"), page);
    } else if (path == "/links") {
      // The page first tries to disarm whatever might cancel its navigations.
      c.respond(200,
                html("Links",
                     "<a id=m href='mailto:someone@example.com'>mail</a>"
                     "<a id=c href='myapp:open?x=1'>app</a>"
                     "<form id=f action='mailto:form@example.com' method=post><input name=x value=1></form>"
                     "<script>Event.prototype.preventDefault = function () {};"
                     "EventTarget.prototype.addEventListener = function () {};"
                     "document.getElementById('m').click();"
                     "document.getElementById('c').click();"
                     "setTimeout(function () { document.getElementById('f').submit(); }, 20);"
                     "setTimeout(function () { location.href = 'myapp:again'; }, 50);</script>"),
                page);
    } else if (path == "/elsewhere") {
      // Addresses the workbench never opens, reached by the page itself.
      const std::string to = request.target.substr(request.target.find('=') + 1);
      const std::string script =
          to == "blob" ? "location.href = URL.createObjectURL(new Blob(['<p>inner</p>'], {type: 'text/html'}));"
          : to == "data" ? "location.href = 'data:text/html,<p>inner</p>';"
                         : "location.replace('about:srcdoc');";
      c.respond(200, html("Elsewhere", "<script>setTimeout(function () {" + script + "}, 20);</script>"), page);
    } else if (path == "/attachment") {
      c.respond(200, "secret report",
                {{"Content-Type", "application/octet-stream"},
                 {"Content-Disposition", "attachment; filename=report-download.txt"}});
    } else if (path == "/buttons") {
      std::string body = "<main><h1>Buttons</h1>";
      for (int i = 0; i < 250; ++i) body += "<button>b" + std::to_string(i) + "</button>";
      c.respond(200, html("Buttons", body + "</main>"), page);
    } else if (path == "/form") {
      c.respond(200,
                html("Form",
                     "<form><input id=pw name=pw type=password value=hunter2 "
                     "style='position:absolute;left:10px;top:10px;width:200px;height:40px;box-sizing:border-box' "
                     "data-secret=1 class='field wide'></form>"),
                page);
    } else if (path == "/clipboard") {
      c.respond(200,
                html("Clipboard",
                     "<script>navigator.clipboard.readText().then("
                     "function (t) { console.log('clipboard read ' + t); },"
                     "function (e) { console.log('clipboard denied ' + e.name); });</script>"),
                page);
    } else if (path == "/replacing") {
      // Replaces its whole body while it is still loading.
      c.respond(200,
                html("Replacing",
                     "<p>first</p><script>document.body = document.createElement('body');"
                     "document.body.innerHTML = '<p>second</p>';</script>"
                     "<img src='/slow-image'>"),
                page);
    } else if (path == "/slow-image") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c.respond(404, "");
    } else if (path == "/hang") {
      c.respond(200, html("Hang", "<script>setTimeout(function () { for (;;) {} }, 200);</script>"), page);
    } else {
      c.respond(404, "unknown");
    }
  }

  std::unique_ptr<ScriptedHttpServer> server_;
  std::uint16_t refused_ = 0;
  std::atomic<int> target_requests_{0};
};

bool has_console(const Json& capture, const std::string& level, const std::string& text) {
  for (const Json& entry : capture["console"]) {
    if (entry["level"] == level && entry["text"].get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

const Json* network_entry(const Json& capture, const std::string& path) {
  for (const Json& entry : capture["network"]) {
    if (entry["sanitizedUrl"].get<std::string>().find(path) != std::string::npos) return &entry;
  }
  return nullptr;
}

TEST_F(BrowserPages, OpenRefusesOtherSchemesAndStartsNoBrowser) {
  EXPECT_EQ(error("open_browser_url", Json{{"url", "not an address"}}), "Informe um endereço HTTP ou HTTPS válido.");
  for (const char* url : {"ftp://example.com/", "file:///etc/passwd", "about:blank", "mailto:a@example.com"}) {
    EXPECT_EQ(error("open_browser_url", Json{{"url", url}}),
              "Somente endereços HTTP ou HTTPS podem ser abertos no navegador.")
        << url;
  }
  EXPECT_TRUE(ok("browser_list_sessions").empty());
  EXPECT_FALSE(engine().browser_running());
}

// Each kind of workspace window, opened through its command, hands its
// workspace and profile to the sessions it opens; a window without a record
// hands nothing.
TEST_F(BrowserPages, ASessionBelongsToTheWorkspaceAndProfileOfTheWindowThatOpensIt) {
  ProfileInput input;
  input.name = "Servidor";
  input.host = "srv.example";
  input.username = "deploy";
  input.auth_method = AuthMethod::Password;
  const std::string profile = app_->state->get<ProfileStore>()->new_profile_record(input, false).id;
  // The session stands in the registry as a connect would leave it; opening
  // the window needs no live connection.
  SshSessionEntry ssh;
  ssh.owner_window = "main";
  ssh.profile_id = profile;
  app_->state->get<SshSessionRegistry>()->sessions->write(
      [&](auto& entries) { entries.emplace("s-main", std::move(ssh)); });
  const std::filesystem::path folder = std::filesystem::canonical(dir_.path()) / "work";
  std::filesystem::create_directories(folder);
  write_file(folder / "notes.txt", "n");

  const auto labels = [&] {
    std::set<std::string> found;
    for (const auto& [label, context] : *app_->windows->windows.lock()) found.insert(label);
    return found;
  };
  // The label of the window the command opened.
  const auto opened = [&](const std::string& command, const Json& args) {
    const std::set<std::string> before = labels();
    ok(command, args);
    std::vector<std::string> added;
    for (const std::string& label : labels()) {
      if (!before.contains(label)) added.push_back(label);
    }
    EXPECT_EQ(added.size(), 1u) << command;
    return added.empty() ? std::string() : added[0];
  };
  const struct {
    std::string window;
    Json workspace;
    Json profile;
  } cases[] = {
      {opened("open_local_path_window", Json{{"path", folder.string()}}), folder.string(), nullptr},
      {opened("open_local_path_window", Json{{"path", (folder / "notes.txt").string()}}),
       (folder / "notes.txt").string(), nullptr},
      {opened("open_remote_workspace_window", Json{{"sessionId", "s-main"}, {"path", "/srv/app/../www/"}}),
       "/srv/app/../www/", profile},
      {opened("open_profile_window", Json{{"profileId", profile}}), nullptr, profile},
      {"main", nullptr, nullptr},
      {"workspace-1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ok("open_browser_url", Json{{"url", server_->url("/target")}}, c.window);
    const Json sessions = ok("browser_list_sessions", Json::object(), c.window);
    ASSERT_EQ(sessions.size(), 1u) << c.window;
    EXPECT_EQ(sessions[0]["workspaceId"], c.workspace) << c.window;
    EXPECT_EQ(sessions[0]["profileId"], c.profile) << c.window;
    EXPECT_EQ(sessions[0]["tunnelId"], nullptr) << c.window;
  }
}

// The browser's crash reports stay in its own profile, not among the files
// of the user's own Chromium under HOME.
TEST_F(BrowserPages, TheBrowserKeepsItsCrashReportsInItsProfile) {
  const std::string id = open(server_->url("/target"));
  wait_for_capture(id, loaded("/target"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "home" / ".config" / "chromium"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "data" / "browser-profile" / "chromium" / "Crash Reports"));
}

// Unicode white space around an address (a no-break space, an ideographic
// space, a line separator, a next-line) is not part of it.
TEST_F(BrowserPages, WhiteSpaceAroundAnAddressIsTrimmed) {
  const std::string address = server_->url("/target");
  const std::string id = open("\u00A0\u3000 \t" + address + "\u2028\xC2\x85\n");
  const Json capture = wait_for_capture(id, loaded("/target"));
  EXPECT_EQ(capture["session"]["url"], address);
  EXPECT_EQ(error("open_browser_url", Json{{"url", "\u00A0\u2003"}}), "Informe um endereço HTTP ou HTTPS válido.");
  // Trimmed first, the address's scheme is checked as before.
  EXPECT_EQ(error("open_browser_url", Json{{"url", "\u00A0ftp://example.com/\u3000"}}),
            "Somente endereços HTTP ou HTTPS podem ser abertos no navegador.");
}

TEST_F(BrowserPages, CaptureHoldsEveryConsoleLevelFailuresAndNoSecrets) {
  const std::string id = open(server_->url("/console?token=abc&q=x"));
  const Json capture = wait_for_capture(id, [](const Json& c) {
    const Json* refused = nullptr;
    for (const Json& entry : c["network"]) {
      if (entry["sanitizedUrl"].get<std::string>().find("/refused") != std::string::npos) refused = &entry;
    }
    const Json* missing = network_entry(c, "/missing");
    return has_console(c, "error", "boom") && refused && (*refused)["failed"] == true && missing &&
           (*missing)["status"] == 404 && c["console"].size() >= 6 &&
           c["page"]["readyState"] == "complete" && c["session"]["title"] == "Console page";
  });
  EXPECT_TRUE(has_console(capture, "log", "plain 42"));
  EXPECT_TRUE(has_console(capture, "warning", "careful"));
  EXPECT_TRUE(has_console(capture, "error", "bad"));
  EXPECT_TRUE(has_console(capture, "info", "fyi"));
  EXPECT_TRUE(has_console(capture, "debug", "dbg"));
  EXPECT_EQ(capture["session"]["url"], server_->url("/console?token=%5BREDACTED%5D&q=x"));
  EXPECT_EQ(capture["session"]["title"], "Console page");
  EXPECT_EQ(capture["session"]["ownerWindowId"], "main");

  const Json* missing = network_entry(capture, "/missing");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ((*missing)["status"], 404);
  EXPECT_EQ((*missing)["failed"], true);
  const Json* refused = network_entry(capture, "/refused");
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE((*refused)["status"].is_null());
  EXPECT_TRUE((*refused)["errorText"].is_string());
  const Json* api = network_entry(capture, "/api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ((*api)["sanitizedUrl"], server_->url("/api?token=%5BREDACTED%5D&q=hello"));
  EXPECT_EQ(json::write_compact(capture).find("secret123"), std::string::npos);

  // Each handled event was announced to every window, with its request id.
  bool announced_request = false;
  for (const auto& event : host_.events()) {
    if (event.name != "browser://diagnostics-changed") continue;
    EXPECT_EQ(event.window, "*");
    EXPECT_EQ(event.payload["browserSessionId"], id);
    announced_request = announced_request || (event.payload["kind"] == "Network.requestWillBeSent" &&
                                              event.payload["requestId"].is_string());
  }
  EXPECT_TRUE(announced_request);

  // Another window sees none of it.
  EXPECT_TRUE(ok("browser_list_sessions", Json::object(), "workspace-1").empty());
  for (const char* command : {"browser_get_diagnostics", "browser_clear_diagnostics", "browser_reload",
                              "browser_get_performance", "browser_start_element_selection"}) {
    EXPECT_EQ(error(command, Json{{"browserSessionId", id}}, "workspace-1"), kNotFound) << command;
  }
  EXPECT_FALSE(diagnostics(id)["console"].empty());

  ok("browser_clear_diagnostics", Json{{"browserSessionId", id}});
  // The page may still log (its icon's 404), but nothing from before stays.
  const Json cleared = diagnostics(id);
  EXPECT_FALSE(has_console(cleared, "warning", "careful"));
  EXPECT_EQ(network_entry(cleared, "/api"), nullptr);
  EXPECT_EQ(cleared["truncated"], false);
}

TEST_F(BrowserPages, AScriptAddressIsRedactedWhereverTheCaptureNamesIt) {
  const std::string id = open(server_->url("/scripted"));
  const Json capture = wait_for_capture(id, [](const Json& c) {
    bool thrown = false;
    bool logged = false;
    for (const Json& entry : c["console"]) {
      thrown = thrown || (entry["source"] == "exception" && entry["stack"].is_string());
      logged = logged || (entry["text"] == "from script" && entry["stack"].is_string());
    }
    return thrown && logged && network_entry(c, "/api") != nullptr;
  });
  const std::string stored = json::write_compact(capture);
  for (const char* secret : {"tokvalue1", "jwtvalue2", "sigvalue3"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " in " << stored;
  }
  // The stack still says where the script came from.
  const std::string redacted = "/s.js?token=%5BREDACTED%5D&jwt=%5BREDACTED%5D&q=kept";
  for (const Json& entry : capture["console"]) {
    if (entry["source"] == "exception") {
      EXPECT_NE(entry["text"].get<std::string>().find(redacted), std::string::npos) << entry.dump();
    }
    if (entry["stack"].is_string()) {
      EXPECT_NE(entry["stack"].get<std::string>().find(redacted), std::string::npos) << entry.dump();
    }
  }
}

TEST_F(BrowserPages, ATitleSetLongAfterTheLoadReachesTheSessionAndItsWindowTitle) {
  const std::string id = open(server_->url("/late-title?token=abc"));
  const Json loaded_first = wait_for_capture(id, loaded("/late-title"));
  EXPECT_EQ(loaded_first["session"]["title"], "First");
  const Json later = wait_for_capture(id, [](const Json& c) { return c["session"]["title"] == "Data ready"; });
  EXPECT_EQ(later["session"]["loading"], false);
  std::string window_title;
  on_main([&] { window_title = engine().table().find(id)->window_title; });
  EXPECT_EQ(window_title,
            "Data ready — " + server_->url("/late-title?token=%5BREDACTED%5D") + " - Navegador Quorvalent");

  // And again whenever the page changes it; the page's own title is its own.
  cdp(id, "Runtime.evaluate", Json{{"expression", "document.title = 'Third'"}});
  wait_for_capture(id, [](const Json& c) { return c["session"]["title"] == "Third"; });
  EXPECT_EQ(cdp(id, "Runtime.evaluate", Json{{"expression", "document.title"}})["result"]["value"], "Third");
}

TEST_F(BrowserPages, TheViewportFollowsTheWindowsBounds) {
  const std::string id = open(server_->url("/target"));
  wait_for_capture(id, loaded("/target"));
  const auto inner = [&] {
    const Json size =
        cdp(id, "Runtime.evaluate", Json{{"expression", "[innerWidth, innerHeight]"}, {"returnByValue", true}});
    return std::make_pair(size["result"]["value"][0].get<std::uint32_t>(),
                          size["result"]["value"][1].get<std::uint32_t>());
  };
  // A new window's page area is 1280 x 800, whatever its frame takes, and
  // the capture says so.
  wait_for_capture(id, [&](const Json& c) {
    return inner() == std::pair<std::uint32_t, std::uint32_t>{1280, 800} && c["page"]["viewportWidth"] == 1280 &&
           c["page"]["viewportHeight"] == 800;
  });

  // The user makes the window smaller, then larger.
  const Json window = cdp(id, "Browser.getWindowForTarget", Json::object());
  std::uint32_t previous = 1280;
  for (const auto& [w, h] : {std::pair{900, 640}, std::pair{1100, 760}}) {
    cdp(id, "Browser.setWindowBounds",
        Json{{"windowId", window["windowId"]}, {"bounds", Json{{"width", w}, {"height", h}}}});
    const Json resized = wait_for_capture(id, [&](const Json& c) {
      const auto [now_w, now_h] = inner();
      return now_w != previous && c["page"]["viewportWidth"] == now_w && c["page"]["viewportHeight"] == now_h;
    });
    EXPECT_LE(resized["page"]["viewportWidth"].get<int>(), w);
    previous = resized["page"]["viewportWidth"].get<std::uint32_t>();
    // The window keeps the size it was given: following it changes nothing.
    run_main_loop_for(300ms);
    const Json bounds = cdp(id, "Browser.getWindowBounds", Json{{"windowId", window["windowId"]}});
    EXPECT_EQ(bounds["bounds"]["width"], w);
    EXPECT_EQ(bounds["bounds"]["height"], h);
  }
}

TEST_F(BrowserPages, ArgumentsAreCheckedBeforeAnyState) {
  const std::string missing = error("browser_set_preserve_log", Json::object());
  EXPECT_NE(missing.find("browserSessionId"), std::string::npos) << missing;
  const std::string as_text =
      error("browser_set_preserve_log", Json{{"browserSessionId", "x"}, {"preserveLog", "true"}});
  EXPECT_NE(as_text.find("preserveLog"), std::string::npos) << as_text;
  EXPECT_EQ(error("browser_go_back", Json{{"browserSessionId", "unknown"}}), kNotFound);
  EXPECT_EQ(error("browser_get_selected_element", Json{{"browserSessionId", "unknown"}}), kNotFound);
}

TEST_F(BrowserPages, PopupNavigatesTheSameSessionAndOpensNoWindow) {
  for (const std::string how : {"open", "noopener", "link"}) {
    target_requests_ = 0;
    const std::string id = open(server_->url("/popup?how=" + how));
    wait_for_capture(id, loaded("/target?from=" + how));
    // Time for a second load, had the popup itself loaded too.
    run_main_loop_for(700ms);
    EXPECT_EQ(target_requests_.load(), 1) << how;
    EXPECT_EQ(ok("browser_list_sessions").size(), 1u) << how;
    // The browser's own view: the session's page is its only page.
    const Json targets = cdp(id, "Target.getTargets", Json::object());
    std::size_t pages = 0;
    for (const Json& target : targets["targetInfos"]) pages += target["type"] == "page" ? 1 : 0;
    EXPECT_EQ(pages, 1u) << how << targets.dump();
    const std::string window = "browser-" + id;
    on_main([&] { engine().table().close_browser_sessions(window); });
  }
}

TEST_F(BrowserPages, MailAndCustomSchemeLinksNeitherNavigateNorStartAProgram) {
  const std::string id = open(server_->url("/links"));
  wait_for_capture(id, loaded("/links"));
  run_main_loop_for(500ms);
  const Json capture = diagnostics(id);
  EXPECT_EQ(capture["session"]["url"], server_->url("/links"));
  EXPECT_EQ(capture["session"]["loading"], false);
  EXPECT_EQ(launched(), "");
}

TEST_F(BrowserPages, APageCannotMoveItsTopFrameToAnAddressTheWorkbenchNeverOpens) {
  for (const std::string to : {"blob", "data", "about"}) {
    const std::string address = server_->url("/elsewhere?to=" + to);
    const std::string id = open(address);
    wait_for_capture(id, loaded("/elsewhere"));
    run_main_loop_for(300ms);
    const Json capture = diagnostics(id);
    EXPECT_EQ(capture["session"]["url"], address) << to;
    EXPECT_EQ(capture["session"]["loading"], false) << to;
    // The page is still the one that was loaded.
    EXPECT_EQ(cdp(id, "Runtime.evaluate", Json{{"expression", "document.title"}})["result"]["value"], "Elsewhere")
        << to;
  }
}

TEST_F(BrowserPages, DownloadsAreDeniedAndNothingLandsOnDisk) {
  const std::string id = open(server_->url("/attachment"));
  wait_for_capture(id, [](const Json& c) { return !c["network"].empty() && !c["session"]["loading"].get<bool>(); });
  run_main_loop_for(500ms);
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(file.path().filename().string().find("report-download"), std::string::npos) << file.path();
  }
}

TEST_F(BrowserPages, CommandsReadTheLivePage) {
  const std::string id = open(server_->url("/buttons"));
  wait_for_capture(id, loaded("/buttons"));
  const Json outline = ok("browser_get_dom_outline", Json{{"browserSessionId", id}});
  EXPECT_EQ(outline["nodes"].size(), 200u);
  EXPECT_EQ(outline["truncated"], true);
  EXPECT_TRUE(std::any_of(outline["nodes"].begin(), outline["nodes"].end(),
                          [](const Json& node) { return node["role"] == "button" && node["name"] == "b0"; }));

  const Json metrics = ok("browser_get_performance", Json{{"browserSessionId", id}});
  EXPECT_TRUE(metrics.contains("Nodes")) << metrics.dump();

  const Json shot = ok("browser_capture_screenshot", Json{{"browserSessionId", id}});
  EXPECT_TRUE(shot["dataBase64"].get<std::string>().starts_with("iVBORw0KGgo"));
  EXPECT_EQ(shot["mime"], "image/png");
  EXPECT_EQ(shot["browserSessionId"], id);
}

TEST_F(BrowserPages, PickedElementIsDescribedWithoutItsValue) {
  const std::string id = open(server_->url("/form"));
  wait_for_capture(id, loaded("/form"));
  EXPECT_TRUE(ok("browser_get_selected_element", Json{{"browserSessionId", id}}).is_null());
  ok("browser_start_element_selection", Json{{"browserSessionId", id}});
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    cdp(id, "Input.dispatchMouseEvent",
        Json{{"button", "left"}, {"clickCount", 1}, {"type", type}, {"x", 50}, {"y", 25}});
  }
  wait_for_capture(id, [](const Json&) { return true; });
  Json element;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    element = ok("browser_get_selected_element", Json{{"browserSessionId", id}});
    if (!element.is_null()) break;
    run_main_loop_for(50ms);
  }
  ASSERT_FALSE(element.is_null());
  EXPECT_EQ(element["tag"], "input");
  EXPECT_EQ(element["id"], "pw");
  EXPECT_EQ(element["attributes"]["type"], "password");
  EXPECT_FALSE(element["attributes"].contains("value"));
  EXPECT_FALSE(element["attributes"].contains("data-secret"));
  EXPECT_EQ(element["classes"], Json::array({"field", "wide"}));
  EXPECT_EQ(json::write_compact(element).find("hunter2"), std::string::npos);
  ASSERT_TRUE(element["bounds"].is_object());
  EXPECT_EQ(element["bounds"]["width"], 200.0);
  // Reading leaves the pick in place.
  EXPECT_EQ(ok("browser_get_selected_element", Json{{"browserSessionId", id}})["id"], "pw");
}

TEST_F(BrowserPages, HistoryReloadPreserveLogAndDevtools) {
  const std::string id = open(server_->url("/target"));
  wait_for_capture(id, loaded("/target"));
  ok("browser_set_preserve_log", Json{{"browserSessionId", id}, {"preserveLog", true}});
  cdp(id, "Page.navigate", Json{{"url", server_->url("/second")}});
  const Json second = wait_for_capture(id, loaded("/second"));
  EXPECT_TRUE(network_entry(second, "/target")) << "preserved entries of the earlier page";
  EXPECT_EQ(second["preserveLog"], true);

  EXPECT_TRUE(ok("browser_go_back", Json{{"browserSessionId", id}}).is_null());
  wait_for_capture(id, loaded("/target"));
  EXPECT_TRUE(ok("browser_go_forward", Json{{"browserSessionId", id}}).is_null());
  wait_for_capture(id, loaded("/second"));

  ok("browser_set_preserve_log", Json{{"browserSessionId", id}, {"preserveLog", false}});
  EXPECT_TRUE(ok("browser_reload", Json{{"browserSessionId", id}}).is_null());
  const Json reloaded = wait_for_capture(
      id, [](const Json& c) { return c["page"]["readyState"] == "complete" && c["network"].size() == 1; });
  EXPECT_EQ(network_entry(reloaded, "/target"), nullptr);
  EXPECT_TRUE(ok("browser_open_devtools", Json{{"browserSessionId", id}}).is_null());
}

TEST_F(BrowserPages, AClosingWindowClosesItsSessionsAtOnce) {
  const std::string mine = open(server_->url("/target"));
  const std::string theirs = open(server_->url("/target"), "workspace-1");
  on_main([&] {
    for (const auto& step : app_->window_release_steps(WindowReleaseStage::Immediate)) step(*app_, "main");
  });
  EXPECT_TRUE(ok("browser_list_sessions").empty());
  EXPECT_EQ(error("browser_get_diagnostics", Json{{"browserSessionId", mine}}), kNotFound);
  EXPECT_EQ(ok("browser_list_sessions", Json::object(), "workspace-1").size(), 1u);
  EXPECT_EQ(diagnostics(theirs, "workspace-1")["session"]["id"], theirs);
}

TEST_F(BrowserPages, PagesCannotReadTheClipboard) {
  const std::string id = open(server_->url("/clipboard"));
  const Json capture = wait_for_capture(id, [](const Json& c) { return has_console(c, "log", "clipboard"); });
  EXPECT_TRUE(has_console(capture, "log", "clipboard denied")) << json::write_compact(capture["console"]);
}

TEST_F(BrowserPages, LoadingNoticeSurvivesABodySwapAndHidesAfterLoad) {
  const std::string id = open(server_->url("/replacing"));
  wait_for_capture(id, loaded("/replacing"));
  run_main_loop_for(300ms);
  const Json state = cdp(id, "Runtime.evaluate",
                         Json{{"expression",
                               "(function () { var c = window.__quorvalentBrowserLoading;"
                               "var box = document.getElementById('__quorvalent-browser-loading');"
                               "window.__quorvalentBrowserLoading = null;"
                               "return [typeof c.show, Object.isFrozen(c), window.__quorvalentBrowserLoading === c,"
                               "box ? box.getAttribute('data-quorvalent-loading') : 'missing',"
                               "box ? box.parentNode === document.body : false,"
                               "document.body.textContent.indexOf('second') >= 0].join(','); })()"},
                              {"returnByValue", true}});
  EXPECT_EQ(state["result"]["value"], "function,true,true,false,true,true") << state.dump();
}

TEST_F(BrowserPages, AHungPageGivesTheInternalErrorWithinTheCallLimit) {
  const std::string id = open(server_->url("/hang"));
  wait_for_capture(id, loaded("/hang"));
  run_main_loop_for(400ms);
  override_wait("devtools.call_timeout", std::chrono::milliseconds(500));
  EXPECT_EQ(error("browser_get_dom_outline", Json{{"browserSessionId", id}}), "Ocorreu um erro inesperado.");
  // The browser itself still answers, and so does the table.
  EXPECT_EQ(ok("browser_list_sessions").size(), 1u);
}

TEST_F(BrowserPages, AWindowTheUserClosesTakesItsSessionAlong) {
  const std::string id = open(server_->url("/target"));
  wait_for_capture(id, loaded("/target"));
  const Json targets = cdp(id, "Target.getTargets", Json::object());
  std::string target;
  for (const Json& info : targets["targetInfos"]) {
    if (info["type"] == "page") target = info["targetId"].get<std::string>();
  }
  ASSERT_FALSE(target.empty());
  cdp(id, "Target.closeTarget", Json{{"targetId", target}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ok("browser_list_sessions").empty() && std::chrono::steady_clock::now() < deadline) run_main_loop_for(50ms);
  EXPECT_TRUE(ok("browser_list_sessions").empty());
  EXPECT_EQ(error("browser_get_diagnostics", Json{{"browserSessionId", id}}), kNotFound);
}

// The browser process this test's application started on its profile.
pid_t browser_pid(const std::filesystem::path& profile) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline");
    const std::string cmdline(std::istreambuf_iterator<char>(file), {});
    if (cmdline.find("--user-data-dir=" + profile.string()) != std::string::npos &&
        cmdline.find("--remote-debugging-pipe") != std::string::npos && cmdline.find("--type=") == std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

TEST_F(BrowserPages, ABrowserThatDiesTakesItsSessionsAndTheNextOpenStartsAnother) {
  const std::string id = open(server_->url("/target"));
  wait_for_capture(id, loaded("/target"));
  const pid_t pid = browser_pid(dir_.path() / "data" / "browser-profile");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ok("browser_list_sessions").empty() && std::chrono::steady_clock::now() < deadline) run_main_loop_for(50ms);
  EXPECT_TRUE(ok("browser_list_sessions").empty());
  EXPECT_FALSE(engine().browser_running());

  const std::string again = open(server_->url("/second"));
  wait_for_capture(again, loaded("/second"));
  EXPECT_TRUE(engine().browser_running());
}

}  // namespace
}  // namespace qv::test

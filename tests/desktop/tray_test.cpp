#include "tray/tray.h"

#include <gtest/gtest.h>

#include "tray/backend.h"

#include <thread>

#include "commands/app/window_commands.h"
#include "errors/app_error.h"
#include "desktop_fixture.h"
#include "json/parse.h"
#include "json/write.h"
#include "runtime/process.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "tray/image_codec.h"

namespace qv {
namespace {

CommandTable tray_table() {
  CommandTable table;
  register_window_commands(table);
  return table;
}

class Tray : public test::DesktopFixture {
 protected:
  Tray() : DesktopFixture(tray_table()) {
    host_.open_window("w1");
    host_.open_window("w2");
  }
  std::vector<std::string> hidden() { return app_.windows->hidden.labels(); }
  bool icon_visible() { return host_.tray()->visible; }
  void hide(const std::string& label) { ASSERT_TRUE(call("hide_window_to_tray", Json::object(), label).ok); }
};

TEST_F(Tray, IsBuiltHiddenWithItsMenu) {
  const auto tray = host_.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->spec.id, "quorvalent-background");
  EXPECT_EQ(tray->spec.tooltip, "Quorvalent — clique para restaurar");
  ASSERT_EQ(tray->spec.menu.size(), 3u);
  EXPECT_EQ(tray->spec.menu[0].id, "quorvalent-tray-restore");
  EXPECT_EQ(tray->spec.menu[0].text, "Restaurar Quorvalent");
  EXPECT_TRUE(tray->spec.menu[1].id.empty());
  EXPECT_EQ(tray->spec.menu[2].text, "Fechar Quorvalent...");
  EXPECT_FALSE(tray->spec.menu_on_left_click);
  EXPECT_FALSE(tray->visible);
}

TEST_F(Tray, HidingKeepsOrderAndAClickRestoresEverything) {
  hide("w1");
  hide("w2");
  hide("w1");
  EXPECT_EQ(hidden(), (std::vector<std::string>{"w2", "w1"}));
  EXPECT_TRUE(icon_visible());
  EXPECT_FALSE(host_.window_state("w1")->visible);

  const auto tray = host_.tray();
  on_main([&] { tray->on_icon({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, true}); });
  on_main([&] { tray->on_icon({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, false}); });
  EXPECT_EQ(hidden().size(), 2u) << "a right click or a press restores nothing";
  on_main([&] { tray->on_icon({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, true}); });
  EXPECT_TRUE(hidden().empty());
  EXPECT_FALSE(icon_visible());
  EXPECT_TRUE(host_.window_state("w1")->visible);
  EXPECT_TRUE(host_.window_state("w2")->visible);
}

TEST_F(Tray, WindowThatCannotBeShownStaysHidden) {
  hide("w1");
  hide("w2");
  host_.set_show_failure("w2", true);
  on_main([&] { host_.tray()->on_menu("quorvalent-tray-restore"); });
  EXPECT_EQ(hidden(), std::vector<std::string>{"w2"});
  EXPECT_TRUE(icon_visible());
  on_main([&] { host_.tray()->on_menu("something-else"); });
  EXPECT_EQ(hidden(), std::vector<std::string>{"w2"});
}

TEST_F(Tray, CloseGoesToMainOrTheLastHidden) {
  hide("w1");
  hide("main");
  hide("w2");
  on_main([&] { host_.tray()->on_menu("quorvalent-tray-close"); });
  EXPECT_FALSE(host_.window_exists("main")) << "the close request went to main and was not prevented";
  EXPECT_TRUE(host_.window_exists("w2"));
  EXPECT_TRUE(hidden().empty());

  hide("w1");
  hide("w2");
  on_main([&] { host_.tray()->on_menu("quorvalent-tray-close"); });
  EXPECT_FALSE(host_.window_exists("w2"));
  EXPECT_TRUE(host_.window_exists("w1"));
  on_main([&] { host_.tray()->on_menu("quorvalent-tray-close"); });
  EXPECT_TRUE(host_.window_exists("w1")) << "nothing hidden: nothing closes";
}

TEST_F(Tray, DestroyedHiddenWindowLeavesTheListAndTheIcon) {
  hide("w1");
  on_main([&] { host_.close_window("w1"); });
  EXPECT_TRUE(hidden().empty());
  EXPECT_FALSE(icon_visible());
}

// The desktop's tray, played by a scripted StatusNotifierWatcher on a private
// session bus: it takes the items that register and calls them, and their
// menus, as a tray host does; one JSON line out, one back.
class ScriptedWatcher {
 public:
  explicit ScriptedWatcher(const std::filesystem::path& dir) : bus_(dir, {}) {
    auto started = Process::spawn(ProcessSpec{.program = "/usr/bin/python3",
                                              .args = {QV_FAKE_SN_WATCHER},
                                              .extra_env = bus_.client_env(),
                                              .stdin_mode = StdinMode::Pipe});
    if (!started.ok()) throw std::runtime_error("the scripted watcher: " + started.error().io.text);
    process_ = std::make_unique<Process>(std::move(*started));
    if (read() != Json{{"ready", true}}) throw std::runtime_error("the scripted watcher did not start");
  }

  Json ask(const Json& command) {
    process_->write_stdin(json::write_compact(command) + "\n");
    return read();
  }
  // Waits until `count` items have registered.
  bool has_items(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ask({{"op", "items"}})["items"].size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  Json properties(int item) { return ask({{"op", "properties"}, {"item", item}}).value("properties", Json()); }
  Json call(int item, const std::string& method, const char* signature = "(ii)", Json args = {0, 0}) {
    return ask({{"op", "call"}, {"item", item}, {"method", method}, {"signature", signature}, {"args", args}});
  }
  Json menu(int item, const std::string& method, const char* signature, Json args) {
    return ask({{"op", "menu"}, {"item", item}, {"method", method}, {"signature", signature}, {"args", args}});
  }
  Json click(int item, int id) { return ask({{"op", "click"}, {"item", item}, {"id", id}}); }
  // The names (and arguments) of the items' signals since the last look,
  // waiting up to a moment for `expected` among them.
  std::vector<Json> signals(const std::string& expected = "") {
    std::vector<Json> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expected.empty() ? 0 : 10);
    do {
      const Json answer = ask({{"op", "signals"}});
      for (const Json& signal : answer["signals"]) seen.push_back({signal["name"], signal["args"]});
      for (const Json& signal : seen) {
        if (signal[0] == expected) return seen;
      }
      if (!expected.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
  }

 private:
  Json read() {
    const std::string line = test::read_first_line(process_->stdout_fd());
    return line.empty() ? Json() : json::parse(line);
  }

  test::PrivateBus bus_;
  std::unique_ptr<Process> process_;
};

bool has_signal(const std::vector<Json>& signals, const std::string& name) {
  return std::any_of(signals.begin(), signals.end(), [&](const Json& signal) { return signal[0] == name; });
}

// The application's tray icon as a StatusNotifier item, created with the
// settings and handlers the application built, on a scripted desktop tray.
class TrayOnTheDesktop : public Tray {
 protected:
  void SetUp() override {
    Tray::SetUp();
    QV_REQUIRE_PRIVATE_BUS();
    // A 2 x 1 picture: opaque red, then half-transparent blue.
    const auto png = encode_png(RgbaImage{2, 1, std::string("\xff\x00\x00\xff\x00\x00\xff\x80", 8)});
    ASSERT_TRUE(png);
    test::write_file(dir_ / "icon.png", *png);
    watcher_ = std::make_unique<ScriptedWatcher>(dir_.path());
    backend_ = make_status_notifier_tray_on_bus(dir_ / "icon.png");
    ASSERT_TRUE(backend_);
    const auto built = host_.tray();
    ASSERT_TRUE(built);
    // Every click reaches the application's own handler; the test counts them.
    auto on_icon = [this, handler = built->on_icon](const TrayIconEvent& event) {
      icon_events_.push_back(event);
      handler(event);
    };
    ASSERT_FALSE(backend_->create(built->spec, built->on_menu, on_icon));
    ASSERT_TRUE(watcher_->has_items(1));
  }
  void TearDown() override {
    backend_.reset();
    watcher_.reset();
    Tray::TearDown();
  }
  // Runs the main loop until `done` holds (handlers arrive through it).
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      main_thread().post_delayed(std::chrono::milliseconds(5), [] { main_thread().quit(); });
      main_thread().run();
    }
    return true;
  }

  test::TempDir dir_;
  std::unique_ptr<ScriptedWatcher> watcher_;
  std::unique_ptr<TrayBackend> backend_;
  std::vector<TrayIconEvent> icon_events_;
};

TEST_F(TrayOnTheDesktop, ItemShowsTheIconAndItsVisibility) {
  const Json props = watcher_->properties(0);
  EXPECT_EQ(props["Id"], "quorvalent-background");
  EXPECT_EQ(props["Category"], "ApplicationStatus");
  EXPECT_EQ(props["Title"], "Quorvalent — clique para restaurar");
  EXPECT_EQ(props["ToolTip"][2], "Quorvalent — clique para restaurar");
  EXPECT_EQ(props["Status"], "Passive");
  EXPECT_EQ(props["ItemIsMenu"], false) << "a left click is the item's, not the menu's";
  EXPECT_EQ(props["Menu"], "/MenuBar");
  // The picture in ARGB, byte by byte in network order.
  EXPECT_EQ(props["IconPixmap"], Json::parse("[[2, 1, [255, 255, 0, 0, 128, 0, 0, 255]]]"));

  ASSERT_TRUE(backend_->set_visible("quorvalent-background", true));
  const auto shown = watcher_->signals("NewStatus");
  EXPECT_TRUE(std::find(shown.begin(), shown.end(), Json{"NewStatus", {"Active"}}) != shown.end()) << Json(shown).dump();
  EXPECT_EQ(watcher_->properties(0)["Status"], "Active");
  ASSERT_TRUE(backend_->set_visible("quorvalent-background", false));
  EXPECT_EQ(watcher_->properties(0)["Status"], "Passive");
  EXPECT_FALSE(backend_->set_visible("another-icon", true));
}

TEST_F(TrayOnTheDesktop, LeftClickRestoresAndRightClickOpensTheMenu) {
  hide("w1");
  hide("w2");
  watcher_->signals();

  // A left click (the desktop's Activate, sent on release) restores every
  // hidden window and asks for no menu.
  EXPECT_EQ(watcher_->call(0, "Activate"), (Json{{"reply", Json::array()}}));
  ASSERT_TRUE(pump_until([&] { return hidden().empty(); }));
  ASSERT_EQ(icon_events_.size(), 1u);
  EXPECT_EQ(icon_events_[0].button, TrayIconEvent::Button::Left);
  EXPECT_TRUE(icon_events_[0].released);
  EXPECT_TRUE(host_.window_state("w1")->visible);
  EXPECT_TRUE(host_.window_state("w2")->visible);
  EXPECT_FALSE(has_signal(watcher_->signals(), "ItemActivationRequested"));

  // A right click: the desktop asks for the menu; nothing is restored.
  hide("w1");
  EXPECT_EQ(watcher_->call(0, "ContextMenu"), (Json{{"reply", Json::array()}}));
  ASSERT_TRUE(pump_until([&] { return icon_events_.size() == 2; }));
  EXPECT_EQ(icon_events_[1].button, TrayIconEvent::Button::Right);
  EXPECT_EQ(hidden(), std::vector<std::string>{"w1"});
  const auto asked = watcher_->signals("ItemActivationRequested");
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), Json{"ItemActivationRequested", {0, 0}}) != asked.end())
      << Json(asked).dump();

  // A middle click restores nothing either.
  EXPECT_EQ(watcher_->call(0, "SecondaryActivate"), (Json{{"reply", Json::array()}}));
  ASSERT_TRUE(pump_until([&] { return icon_events_.size() == 3; }));
  EXPECT_EQ(hidden(), std::vector<std::string>{"w1"});
}

TEST_F(TrayOnTheDesktop, MenuIsReadAndItsItemsActivateAsTheTrayItems) {
  const Json layout = watcher_->menu(0, "GetLayout", "(iias)", {0, -1, Json::array()});
  ASSERT_TRUE(layout.contains("reply")) << layout.dump();
  const Json& root = layout["reply"][1];
  EXPECT_EQ(root[1]["children-display"], "submenu");
  ASSERT_EQ(root[2].size(), 3u) << root.dump();
  const Json& restore = root[2][0];
  const Json& separator = root[2][1];
  const Json& close = root[2][2];
  // Entries are enabled unless they say otherwise.
  EXPECT_EQ(restore[1]["label"], "Restaurar Quorvalent");
  EXPECT_EQ(restore[1].value("enabled", true), true);
  EXPECT_EQ(separator[1]["type"], "separator");
  EXPECT_EQ(close[1]["label"], "Fechar Quorvalent...");
  EXPECT_EQ(close[1].value("enabled", true), true);
  EXPECT_EQ(watcher_->menu(0, "GetGroupProperties", "(aias)", {{close[0]}, {"label"}}),
            (Json{{"reply", {{{close[0], {{"label", "Fechar Quorvalent..."}}}}}}}));
  EXPECT_EQ(watcher_->menu(0, "AboutToShow", "(i)", {restore[0]}), (Json{{"reply", {false}}}));
  EXPECT_TRUE(watcher_->menu(0, "GetLayout", "(iias)", {999, -1, Json::array()}).contains("error"));

  // "Restaurar Quorvalent" brings the hidden windows back.
  hide("w1");
  EXPECT_EQ(watcher_->click(0, restore[0]), (Json{{"reply", Json::array()}}));
  ASSERT_TRUE(pump_until([&] { return hidden().empty(); }));
  EXPECT_TRUE(host_.window_state("w1")->visible);

  // "Fechar Quorvalent..." brings them back and asks the last one to close;
  // the separator does nothing.
  hide("w1");
  hide("w2");
  EXPECT_EQ(watcher_->click(0, separator[0]), (Json{{"reply", Json::array()}}));
  EXPECT_EQ(watcher_->click(0, close[0]), (Json{{"reply", Json::array()}}));
  ASSERT_TRUE(pump_until([&] { return !host_.window_exists("w2"); }));
  EXPECT_TRUE(hidden().empty());
  EXPECT_TRUE(host_.window_exists("w1"));
  EXPECT_TRUE(icon_events_.empty()) << "menu items are no clicks on the icon";
}

TEST_F(TrayOnTheDesktop, PageIconsKeepTheirOwnMenusAndLeaveTheTray) {
  std::vector<std::string> activated;
  TraySpec page;
  page.id = "page-tray";
  page.tooltip = "Página";
  page.menu = {{"open", "Abrir"}, {"", "Mais", true, std::nullopt, {{"about", "Sobre_isto"}}}};
  backend_->put_page_icon(page, true, [&](const std::string& id) { activated.push_back(id); });
  ASSERT_TRUE(watcher_->has_items(2));
  EXPECT_EQ(watcher_->properties(1)["Id"], "page-tray");
  EXPECT_EQ(watcher_->properties(1)["Status"], "Active");
  EXPECT_EQ(watcher_->properties(1)["ItemIsMenu"], true) << "a left click opens a page icon's menu";
  const Json layout = watcher_->menu(1, "GetLayout", "(iias)", {0, -1, {"label", "children-display"}});
  ASSERT_TRUE(layout.contains("reply")) << layout.dump();
  const Json more = layout["reply"][1][2][1];
  EXPECT_EQ(more[1]["label"], "Mais");
  EXPECT_EQ(more[1]["children-display"], "submenu");
  ASSERT_EQ(more[2].size(), 1u) << more.dump();
  const Json about = more[2][0];
  EXPECT_EQ(about[1]["label"], "Sobre__isto") << "an underscore is no mnemonic";

  // Its items go to its own handler; a left click on it is nobody's.
  ASSERT_EQ(watcher_->click(1, about[0]), (Json{{"reply", Json::array()}}));
  ASSERT_EQ(watcher_->click(1, more[0]), (Json{{"reply", Json::array()}}));  // a submenu is no item
  ASSERT_EQ(watcher_->call(1, "Activate"), (Json{{"reply", Json::array()}}));
  ASSERT_TRUE(pump_until([&] { return !activated.empty(); }));
  EXPECT_EQ(activated, std::vector<std::string>{"about"});
  hide("w1");
  const Json restore = watcher_->menu(0, "GetLayout", "(iias)", {0, -1, Json::array()})["reply"][1][2][0];
  ASSERT_EQ(watcher_->click(0, restore[0]), (Json{{"reply", Json::array()}}));
  ASSERT_TRUE(pump_until([&] { return hidden().empty(); }));
  EXPECT_EQ(activated, std::vector<std::string>{"about"}) << "the application's menu is not the page's";
  EXPECT_TRUE(icon_events_.empty());

  // A changed text is a change of properties; a new item, a new layout.
  watcher_->signals();
  page.menu[0].text = "Abrir janela";
  backend_->put_page_icon(page, true, [&](const std::string& id) { activated.push_back(id); });
  const auto changed = watcher_->signals("ItemsPropertiesUpdated");
  EXPECT_TRUE(has_signal(changed, "ItemsPropertiesUpdated")) << Json(changed).dump();
  EXPECT_FALSE(has_signal(changed, "LayoutUpdated"));
  page.menu.push_back({"quit", "Sair"});
  backend_->put_page_icon(page, true, [&](const std::string& id) { activated.push_back(id); });
  EXPECT_TRUE(has_signal(watcher_->signals("LayoutUpdated"), "LayoutUpdated"));
  EXPECT_EQ(watcher_->menu(1, "GetLayout", "(iias)", {0, -1, {"label"}})["reply"][1][2][2][1]["label"], "Sair");

  // Removed, it is off the bus; the application's icon stays.
  ASSERT_TRUE(backend_->remove_page_icon("page-tray"));
  EXPECT_TRUE(watcher_->properties(1).is_null());
  EXPECT_EQ(watcher_->properties(0)["Id"], "quorvalent-background");
  EXPECT_FALSE(backend_->remove_page_icon("page-tray"));
}

TEST(TrayWithoutIcon, HidingFailsAndTheWindowStays) {
  FakeHost host;
  host.open_window("main");
  WindowRegistry registry;
  EXPECT_THROW(hide_window_to_tray(host, registry.hidden, "main"), AppError);
  EXPECT_TRUE(host.window_state("main")->visible);
  EXPECT_TRUE(registry.hidden.labels().empty());
}

// The backend of a host without a desktop keeps the icon's settings and
// visibility for the host to report; it draws nothing.
TEST(ModelTrayBackend, KeepsSettingsAndVisibilityOfItsOneIcon) {
  const auto tray = make_model_tray();
  EXPECT_FALSE(tray->on_screen());
  EXPECT_FALSE(tray->exists("icon-a"));
  EXPECT_FALSE(tray->set_visible("icon-a", true));
  EXPECT_FALSE(tray->spec());

  TraySpec first;
  first.id = "icon-a";
  first.tooltip = "first";
  first.menu = {{"open", "Abrir"}};
  ASSERT_FALSE(tray->create(first, {}, {}));
  EXPECT_TRUE(tray->exists("icon-a"));
  EXPECT_FALSE(tray->visible());

  struct Step {
    std::string id;
    bool visible;
    bool accepted;
    bool visible_after;
  };
  const std::vector<Step> steps = {
      {"icon-a", true, true, true},
      {"icon-b", false, false, true},  // another icon's id changes nothing
      {"icon-a", true, true, true},
      {"icon-a", false, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id + (step.visible ? " shown" : " hidden"));
    EXPECT_EQ(tray->set_visible(step.id, step.visible), step.accepted);
    EXPECT_EQ(tray->visible(), step.visible_after);
  }

  // Creating again replaces the icon, which starts hidden.
  ASSERT_TRUE(tray->set_visible("icon-a", true));
  TraySpec second = first;
  second.id = "icon-b";
  second.tooltip = "second";
  ASSERT_FALSE(tray->create(second, {}, {}));
  EXPECT_FALSE(tray->exists("icon-a"));
  EXPECT_TRUE(tray->exists("icon-b"));
  EXPECT_FALSE(tray->visible());
  ASSERT_TRUE(tray->spec());
  EXPECT_EQ(tray->spec()->tooltip, "second");
  EXPECT_EQ(tray->spec()->menu.size(), 1u);
}

}  // namespace
}  // namespace qv

#include "tray/tray.h"

#include <gtest/gtest.h>

#include "tray/backend.h"

#include "commands/app/window_commands.h"
#include "errors/app_error.h"
#include "desktop_fixture.h"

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

// Images, menus and tray icons a page builds, as the desktop's tray is given
// them (the host's tray backend; headless, it keeps what it would show).
#include <gtest/gtest.h>

#include "chromium_host/menu_tray_commands.h"
#include "host_fixture.h"
#include "tray/backend.h"
#include "tray/image_codec.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A small picture with distinct pixels, as PNG bytes in the page's form.
RgbaImage sample_image() {
  RgbaImage image{3, 2, {}};
  for (int i = 0; i < 6; ++i) image.rgba += std::string{char(10 * i), char(200 - i), char(i), char(255 - 40 * i)};
  return image;
}
Json bytes_json(std::string_view bytes) {
  Json array = Json::array();
  for (const char c : bytes) array.push_back(static_cast<std::uint8_t>(c));
  return array;
}

class PageMenusAndTray : public test::HeadlessHost {
 protected:
  Json ok(const std::string& command, const Json& args) {
    const Json answer = invoke("main", command, args);
    EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
    return answer.value("ok", Json());
  }
  std::optional<std::pair<TraySpec, bool>> shown(const std::string& id) {
    return host_->tray_backend()->page_icon(id);
  }
};

TEST_F(PageMenusAndTray, ImagesRoundTripAndBadPicturesAreRefused) {
  const RgbaImage image = sample_image();
  const auto png = encode_png(image);
  ASSERT_TRUE(png);
  test::write_file(dir_ / "icon.png", *png);
  const Json from_bytes = ok("plugin:image|from_bytes", {{"bytes", bytes_json(*png)}});
  const Json from_path = ok("plugin:image|from_path", {{"path", (dir_ / "icon.png").string()}});
  const Json made = ok("plugin:image|new", {{"rgba", bytes_json(image.rgba)}, {"width", 3}, {"height", 2}});
  for (const Json& rid : {from_bytes, from_path, made}) {
    EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}), (Json{{"width", 3}, {"height", 2}}));
    EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), bytes_json(image.rgba));
  }

  test::write_file(dir_ / "not-an-image.png", "texto");
  const struct {
    const char* command;
    Json args;
    std::string error;
  } refused[] = {
      {"plugin:image|from_bytes", {{"bytes", bytes_json("GIF89a....")}}, "invalid image: expected a PNG or ICO file"},
      {"plugin:image|from_bytes", {{"bytes", bytes_json(png->substr(0, png->size() / 2))}},
       "invalid image: expected a PNG or ICO file"},
      {"plugin:image|from_bytes", {{"bytes", {1, 300}}}, "invalid args `bytes`: expected a sequence of bytes"},
      {"plugin:image|from_path", {{"path", (dir_ / "not-an-image.png").string()}},
       "invalid image: expected a PNG or ICO file"},
      {"plugin:image|new", {{"rgba", bytes_json(image.rgba)}, {"width", 3}, {"height", 3}},
       "invalid image: the pixels do not match width x height x 4"},
      {"plugin:image|size", {{"rid", 99999}}, "invalid args `rid`: no image with this resource id"},
  };
  for (const auto& c : refused) EXPECT_EQ(invoke("main", c.command, c.args), (Json{{"error", c.error}})) << c.command;

  // A closed image is gone.
  EXPECT_EQ(ok("plugin:resources|close", {{"rid", made}}), Json(nullptr));
  EXPECT_TRUE(invoke("main", "plugin:image|size", {{"rid", made}}).contains("error"));
}

TEST_F(PageMenusAndTray, MenuBuiltByThePageShowsInTheTrayWithItsIcon) {
  const Json menu = ok("plugin:menu|new",
                       {{"kind", "Menu"},
                        {"options",
                         {{"id", "tray-menu"},
                          {"items",
                           {{{"id", "open"}, {"text", "Abrir"}},
                            {{"item", "Separator"}},
                            {{"id", "mute"}, {"text", "Silenciar"}, {"checked", true}},
                            {{"id", "more"}, {"text", "Mais"}, {"items", {{{"id", "about"}, {"text", "Sobre"}}}}}}}}}});
  ASSERT_TRUE(menu.is_array());
  EXPECT_EQ(menu[1], "tray-menu");
  const Json menu_rid = menu[0];
  const Json quit = ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "quit"}, {"text", "Sair"}}}});
  ok("plugin:menu|append", {{"rid", menu_rid}, {"kind", "Menu"}, {"items", {quit}}});

  const Json items = ok("plugin:menu|items", {{"rid", menu_rid}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 5u);
  std::vector<std::string> ids;
  for (const Json& item : items) ids.push_back(item[1]);
  EXPECT_EQ(ids[0], "open");
  EXPECT_EQ(ids[2], "mute");
  EXPECT_EQ(ids[4], "quit");
  EXPECT_EQ(items[3][2], "Submenu");
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", items[2][0]}, {"kind", "Check"}}), true);
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu_rid}, {"kind", "Menu"}, {"id", "quit"}}), quit.is_array()
                                                                                                 ? Json::array({quit[0], "quit", "MenuItem"})
                                                                                                 : Json());

  const auto png = encode_png(sample_image());
  ASSERT_TRUE(png);
  const Json icon = ok("plugin:image|from_bytes", {{"bytes", bytes_json(*png)}});
  const Json tray = ok("plugin:tray|new", {{"options",
                                            {{"id", "page-tray"},
                                             {"tooltip", "Quorvalent"},
                                             {"icon", icon},
                                             {"menu", Json::array({menu_rid, "Menu"})}}}});
  ASSERT_TRUE(tray.is_array());
  const Json tray_rid = tray[0];
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "page-tray"}}), tray_rid);

  auto icon_now = shown("page-tray");
  ASSERT_TRUE(icon_now);
  const auto& [spec, visible] = *icon_now;
  EXPECT_TRUE(visible);
  EXPECT_EQ(spec.tooltip, "Quorvalent");
  ASSERT_EQ(spec.menu.size(), 5u);
  EXPECT_EQ(spec.menu[0].id, "open");
  EXPECT_EQ(spec.menu[0].text, "Abrir");
  EXPECT_FALSE(spec.menu[0].checked);
  EXPECT_TRUE(spec.menu[1].id.empty() && spec.menu[1].children.empty());  // the separator
  EXPECT_EQ(spec.menu[2].checked, true);
  ASSERT_EQ(spec.menu[3].children.size(), 1u);
  EXPECT_EQ(spec.menu[3].children[0].text, "Sobre");
  ASSERT_TRUE(spec.icon_path);
  const auto picture = decode_image(test::read_file(*spec.icon_path));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgba, sample_image().rgba);

  // Changes to the menu and the icon show at once.
  ok("plugin:menu|set_text", {{"rid", items[0][0]}, {"kind", "MenuItem"}, {"text", "Abrir janela"}});
  ok("plugin:menu|set_enabled", {{"rid", quit[0]}, {"kind", "MenuItem"}, {"enabled", false}});
  ok("plugin:menu|set_checked", {{"rid", items[2][0]}, {"kind", "Check"}, {"checked", false}});
  ok("plugin:menu|remove_at", {{"rid", menu_rid}, {"kind", "Menu"}, {"position", 3}});
  ok("plugin:tray|set_visible", {{"rid", tray_rid}, {"visible", false}});
  icon_now = shown("page-tray");
  ASSERT_TRUE(icon_now);
  EXPECT_FALSE(icon_now->second);
  ASSERT_EQ(icon_now->first.menu.size(), 4u);
  EXPECT_EQ(icon_now->first.menu[0].text, "Abrir janela");
  EXPECT_EQ(icon_now->first.menu[2].checked, false);
  EXPECT_EQ(icon_now->first.menu[3].id, "quit");
  EXPECT_FALSE(icon_now->first.menu[3].enabled);

  // Without its menu the icon shows none; removed, it is gone.
  ok("plugin:tray|set_menu", {{"rid", tray_rid}, {"menu", nullptr}});
  EXPECT_TRUE(shown("page-tray")->first.menu.empty());
  EXPECT_EQ(invoke("main", "plugin:tray|new", {{"options", {{"id", "page-tray"}}}}),
            (Json{{"error", "a tray icon with id `page-tray` already exists"}}));
  ok("plugin:tray|remove_by_id", {{"id", "page-tray"}});
  EXPECT_FALSE(shown("page-tray"));
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "page-tray"}}), Json(nullptr));
  // The application's own icon is not the page's to remove.
  EXPECT_TRUE(invoke("main", "plugin:tray|remove_by_id", {{"id", "quorvalent-background"}}).contains("error"));
}

TEST_F(PageMenusAndTray, MenusWithoutALinuxPlaceAreUnavailable) {
  const Json menu = ok("plugin:menu|new", {{"kind", "Menu"}, {"options", Json::object()}});
  for (const char* key : {"plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu", "plugin:menu|popup",
                          "plugin:menu|create_default"}) {
    EXPECT_EQ(invoke("main", key, {{"rid", menu[0]}, {"kind", "Menu"}}),
              (Json{{"error", fmt::format("Command {} not available on Linux", key)}}));
  }
  const Json item = ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "x"}}}});
  EXPECT_EQ(invoke("main", "plugin:menu|append", {{"rid", item[0]}, {"kind", "MenuItem"}, {"items", Json::array()}}),
            (Json{{"error", "a MenuItem holds no items"}}));
  EXPECT_EQ(invoke("main", "plugin:menu|new", {{"kind", "Window"}, {"options", Json::object()}}),
            (Json{{"error", "invalid args `kind`: unknown variant `Window`"}}));
}

}  // namespace
}  // namespace qv

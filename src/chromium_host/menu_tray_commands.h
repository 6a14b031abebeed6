// The image, menu and tray groups: pictures and menus a page builds by
// resource id, and tray icons that show those menus and pictures on the
// desktop's StatusNotifier tray beside the application's own icon. Window
// and application menus have no counterpart in an app-mode Chromium window
// and are refused before they get here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chromium_host/resources.h"
#include "json/json.h"
#include "platform/shell_host.h"
#include "tray/image_codec.h"

namespace qv {

class ChromiumHost;

// What a window hears when an item of a page-made menu is activated in the
// tray: {"id": item id}.
inline constexpr std::string_view kMenuEvent = "menu://activated";

struct ImageResource {
  RgbaImage image;
};

struct MenuNode {
  // "Menu", "Submenu", "MenuItem", "Check", "Icon" or "Predefined".
  std::string kind;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::shared_ptr<ImageResource> icon;
  // A predefined item's name ("Separator", "Copy", ...).
  std::string predefined;
  std::vector<std::shared_ptr<MenuNode>> items;
};

struct PageTray {
  std::string id;
  std::string tooltip;
  std::string title;
  std::shared_ptr<ImageResource> icon;
  std::shared_ptr<MenuNode> menu;
  std::optional<std::string> temp_dir;
  bool visible = true;
};

// What a tray shows of a menu: its entries, submenus nested.
std::vector<TrayMenuItem> tray_menu_of(const MenuNode& menu);

class MenuTrayCommands {
 public:
  MenuTrayCommands(ChromiumHost& host, ResourceTable& resources) : host_(host), resources_(resources) {}
  ~MenuTrayCommands();
  MenuTrayCommands(const MenuTrayCommands&) = delete;
  MenuTrayCommands& operator=(const MenuTrayCommands&) = delete;

  // On the main thread; sets `handled` false for a command it does not
  // serve. Throws std::invalid_argument with the text the page receives.
  Json image(const std::string& command, const Json& args, bool& handled);
  Json menu(const std::string& command, const Json& args, bool& handled);
  Json tray(const std::string& command, const Json& args, bool& handled);

 private:
  std::shared_ptr<ImageResource> image_arg(const Json& value);
  std::shared_ptr<MenuNode> make_node(const std::string& kind, const Json& options);
  std::shared_ptr<MenuNode> item_arg(const Json& value);
  std::shared_ptr<MenuNode> menu_of(const Json& args);
  Json item_record(const std::shared_ptr<MenuNode>& node);
  std::shared_ptr<PageTray> tray_of(const Json& args);
  // Shows the tray's current settings on the desktop.
  void show(const PageTray& tray);
  // After a menu changed: every tray shows its menu afresh.
  void refresh_trays();

  ChromiumHost& host_;
  ResourceTable& resources_;
  // Page trays by id (main thread only).
  std::vector<std::shared_ptr<PageTray>> trays_;
  std::uint64_t next_id_ = 1;
};

}  // namespace qv

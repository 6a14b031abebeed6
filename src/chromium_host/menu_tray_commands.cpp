#include "chromium_host/menu_tray_commands.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "chromium_host/chromium_host.h"
#include "storage/json_store.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A picture file read for an icon; larger ones are not icons.
constexpr std::uintmax_t kMaxImageFile = 16 * 1024 * 1024;

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

ResourceTable::Rid rid_arg(const Json& args, const char* key = "rid") {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned()) refuse(fmt::format("invalid args `{}`: expected a resource id", key));
  return it->get<ResourceTable::Rid>();
}

std::string text_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) refuse(fmt::format("invalid args `{}`: expected a string", key));
  return it->get<std::string>();
}

bool bool_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) refuse(fmt::format("invalid args `{}`: expected a boolean", key));
  return it->get<bool>();
}

std::string bytes_of(const Json& array, const char* key) {
  if (!array.is_array()) refuse(fmt::format("invalid args `{}`: expected a sequence of bytes", key));
  std::string bytes;
  bytes.reserve(array.size());
  for (const Json& value : array) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255) {
      refuse(fmt::format("invalid args `{}`: expected a sequence of bytes", key));
    }
    bytes.push_back(static_cast<char>(value.get<std::uint8_t>()));
  }
  return bytes;
}

std::shared_ptr<ImageResource> decoded(std::string_view bytes) {
  auto image = decode_image(bytes);
  if (!image) refuse("invalid image: expected a PNG or ICO file");
  return std::make_shared<ImageResource>(ImageResource{std::move(*image)});
}

std::shared_ptr<ImageResource> from_path(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) refuse(fmt::format("failed to read image {}: {}", path, ec.message()));
  if (size > kMaxImageFile) refuse(fmt::format("failed to read image {}: file too large", path));
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) refuse(fmt::format("failed to read image {}", path));
  return decoded(bytes);
}

std::shared_ptr<ImageResource> from_rgba(const Json& args) {
  const std::string rgba = bytes_of(args.value("rgba", Json()), "rgba");
  const auto width = args.value("width", Json());
  const auto height = args.value("height", Json());
  if (!width.is_number_unsigned() || !height.is_number_unsigned()) refuse("invalid args: expected `width` and `height`");
  RgbaImage image{width.get<std::uint32_t>(), height.get<std::uint32_t>(), rgba};
  if (image.rgba.size() != static_cast<std::uint64_t>(image.width) * image.height * 4) {
    refuse("invalid image: the pixels do not match width x height x 4");
  }
  return std::make_shared<ImageResource>(ImageResource{std::move(image)});
}

const char* const kKinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

bool known_kind(std::string_view kind) {
  for (const char* known : kKinds) {
    if (kind == known) return true;
  }
  return false;
}

bool holds_items(const MenuNode& node) { return node.kind == "Menu" || node.kind == "Submenu"; }

// The name of a predefined item as the page gives it: "Separator" or an
// object such as {"About": ...}.
std::string predefined_name(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_object() && item.size() == 1) return item.begin().key();
  refuse("invalid args `item`: expected a predefined menu item");
}

}  // namespace

std::vector<TrayMenuItem> tray_menu_of(const MenuNode& menu) {
  std::vector<TrayMenuItem> entries;
  for (const auto& node : menu.items) {
    TrayMenuItem entry;
    if (node->kind == "Predefined") {
      // Only the separator means something outside a window's own menu bar.
      if (node->predefined == "Separator") {
        entries.push_back(entry);
        continue;
      }
      entry.text = node->text.empty() ? node->predefined : node->text;
      entry.enabled = false;
      entry.id = node->id;
      entries.push_back(std::move(entry));
      continue;
    }
    entry.id = node->id;
    entry.text = node->text;
    entry.enabled = node->enabled;
    if (node->kind == "Check") entry.checked = node->checked;
    if (node->kind == "Submenu") entry.children = tray_menu_of(*node);
    entries.push_back(std::move(entry));
  }
  return entries;
}

MenuTrayCommands::~MenuTrayCommands() {
  if (TrayBackend* backend = host_.tray_backend()) {
    for (const auto& tray : trays_) backend->remove_page_icon(tray->id);
  }
}

std::shared_ptr<ImageResource> MenuTrayCommands::image_arg(const Json& value) {
  if (value.is_number_unsigned()) {
    auto image = resources_.get<ImageResource>(value.get<ResourceTable::Rid>());
    if (!image) refuse("invalid args `icon`: no image with this resource id");
    return image;
  }
  if (value.is_string()) return from_path(value.get<std::string>());
  if (value.is_array()) return decoded(bytes_of(value, "icon"));
  if (value.is_object()) return from_rgba(value);
  refuse("invalid args `icon`: expected an image");
}

Json MenuTrayCommands::image(const std::string& command, const Json& args, bool& handled) {
  handled = true;
  if (command == "new") return resources_.add(from_rgba(args));
  if (command == "from_bytes") return resources_.add(decoded(bytes_of(args.value("bytes", Json()), "bytes")));
  if (command == "from_path") return resources_.add(from_path(text_arg(args, "path")));
  if (command == "rgba" || command == "size") {
    const auto image = resources_.get<ImageResource>(rid_arg(args));
    if (!image) refuse("invalid args `rid`: no image with this resource id");
    if (command == "size") return Json{{"width", image->image.width}, {"height", image->image.height}};
    Json bytes = Json::array();
    for (const char byte : image->image.rgba) bytes.push_back(static_cast<std::uint8_t>(byte));
    return bytes;
  }
  handled = false;
  return nullptr;
}

std::shared_ptr<MenuNode> MenuTrayCommands::make_node(const std::string& kind, const Json& options) {
  if (!known_kind(kind)) refuse(fmt::format("invalid args `kind`: unknown variant `{}`", kind));
  if (!options.is_object()) refuse("invalid args `options`: expected a map");
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>()
                                                                  : fmt::format("qv-menu-{}", next_id_++);
  if (options.contains("text")) node->text = text_arg(options, "text");
  if (options.contains("enabled")) node->enabled = bool_arg(options, "enabled");
  if (options.contains("checked")) node->checked = bool_arg(options, "checked");
  if (options.contains("accelerator") && !options["accelerator"].is_null()) {
    node->accelerator = text_arg(options, "accelerator");
  }
  if (kind == "Icon" && options.contains("icon") && !options["icon"].is_null()) node->icon = image_arg(options["icon"]);
  if (kind == "Predefined") node->predefined = predefined_name(options.value("item", Json()));
  if (const auto items = options.find("items"); items != options.end() && !items->is_null()) {
    if (!holds_items(*node)) refuse(fmt::format("a {} holds no items", kind));
    if (!items->is_array()) refuse("invalid args `items`: expected a sequence");
    for (const Json& item : *items) node->items.push_back(item_arg(item));
  }
  return node;
}

// An item given as [rid, kind] (one made before) or as the options of a new
// one, its kind read from what they hold.
std::shared_ptr<MenuNode> MenuTrayCommands::item_arg(const Json& value) {
  if (value.is_array() && value.size() == 2 && value[0].is_number_unsigned()) {
    auto node = resources_.get<MenuNode>(value[0].get<ResourceTable::Rid>());
    if (!node) refuse("invalid args `items`: no menu item with this resource id");
    if (node->kind == "Menu") refuse("a menu cannot be an item of another menu");
    return node;
  }
  if (!value.is_object()) refuse("invalid args `items`: expected a menu item");
  const std::string kind = value.contains("items")     ? "Submenu"
                           : value.contains("item")    ? "Predefined"
                           : value.contains("checked") ? "Check"
                           : value.contains("icon")    ? "Icon"
                                                       : "MenuItem";
  auto node = make_node(kind, value);
  resources_.add(node);
  return node;
}

std::shared_ptr<MenuNode> MenuTrayCommands::menu_of(const Json& args) {
  auto node = resources_.get<MenuNode>(rid_arg(args));
  if (!node) refuse("invalid args `rid`: no menu with this resource id");
  return node;
}

Json MenuTrayCommands::item_record(const std::shared_ptr<MenuNode>& node) {
  const auto rid = resources_.find(node);
  return Json::array({rid ? *rid : resources_.add(node), node->id, node->kind});
}

Json MenuTrayCommands::menu(const std::string& command, const Json& args, bool& handled) {
  handled = true;
  if (command == "new") {
    auto node = make_node(text_arg(args, "kind"), args.value("options", Json::object()));
    const auto rid = resources_.add(node);
    return Json::array({rid, node->id});
  }
  const auto node = menu_of(args);
  const auto needs_items = [&] {
    if (!holds_items(*node)) refuse(fmt::format("a {} holds no items", node->kind));
  };
  const auto position = [&](std::size_t limit) {
    const auto it = args.find("position");
    if (it == args.end() || !it->is_number_unsigned()) refuse("invalid args `position`: expected a number");
    const std::size_t at = it->get<std::size_t>();
    if (at > limit) refuse(fmt::format("position {} is out of range", at));
    return at;
  };
  const auto new_items = [&] {
    std::vector<std::shared_ptr<MenuNode>> items;
    const Json list = args.value("items", Json());
    if (list.is_array() && list.size() == 2 && list[0].is_number_unsigned() && list[1].is_string()) {
      items.push_back(item_arg(list));  // one item given alone
    } else if (list.is_array()) {
      for (const Json& item : list) items.push_back(item_arg(item));
    } else {
      items.push_back(item_arg(list));
    }
    return items;
  };
  Json result = nullptr;
  bool changed = true;
  if (command == "append" || command == "prepend" || command == "insert") {
    needs_items();
    const std::size_t at =
        command == "append" ? node->items.size() : command == "prepend" ? 0 : position(node->items.size());
    const auto items = new_items();
    node->items.insert(node->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
  } else if (command == "remove") {
    needs_items();
    const auto item = item_arg(args.value("item", Json()));
    std::erase(node->items, item);
  } else if (command == "remove_at") {
    needs_items();
    const Json at_value = args.value("position", Json());
    if (!at_value.is_number_unsigned() || at_value.get<std::size_t>() >= node->items.size()) return nullptr;
    const auto removed = node->items[at_value.get<std::size_t>()];
    node->items.erase(node->items.begin() + at_value.get<std::ptrdiff_t>());
    result = item_record(removed);
  } else if (command == "items") {
    needs_items();
    result = Json::array();
    for (const auto& item : node->items) result.push_back(item_record(item));
    changed = false;
  } else if (command == "get") {
    needs_items();
    const std::string id = text_arg(args, "id");
    changed = false;
    for (const auto& item : node->items) {
      if (item->id == id) return item_record(item);
    }
  } else if (command == "text") {
    return node->text;
  } else if (command == "set_text") {
    node->text = text_arg(args, "text");
  } else if (command == "is_enabled") {
    return node->enabled;
  } else if (command == "set_enabled") {
    node->enabled = bool_arg(args, "enabled");
  } else if (command == "is_checked") {
    if (node->kind != "Check") refuse(fmt::format("a {} has no checked state", node->kind));
    return node->checked;
  } else if (command == "set_checked") {
    if (node->kind != "Check") refuse(fmt::format("a {} has no checked state", node->kind));
    node->checked = bool_arg(args, "checked");
  } else if (command == "set_accelerator") {
    const Json accelerator = args.value("accelerator", Json());
    node->accelerator = accelerator.is_string() ? std::optional(accelerator.get<std::string>()) : std::nullopt;
  } else if (command == "set_icon") {
    if (node->kind != "Icon") refuse(fmt::format("a {} has no icon", node->kind));
    const Json icon = args.value("icon", Json());
    node->icon = icon.is_null() ? nullptr : image_arg(icon);
  } else {
    handled = false;
    return nullptr;
  }
  if (changed) refresh_trays();
  return result;
}

std::shared_ptr<PageTray> MenuTrayCommands::tray_of(const Json& args) {
  auto tray = resources_.get<PageTray>(rid_arg(args));
  if (!tray) refuse("invalid args `rid`: no tray icon with this resource id");
  return tray;
}

void MenuTrayCommands::show(const PageTray& tray) {
  TrayBackend* backend = host_.tray_backend();
  if (!backend) return;
  TraySpec spec;
  spec.id = tray.id;
  spec.tooltip = tray.tooltip;
  spec.title = tray.title;
  if (tray.menu) spec.menu = tray_menu_of(*tray.menu);
  if (tray.icon) {
    // The tray takes its picture from a file: one per icon, in the folder the
    // page named or the cache.
    const fs::path folder = tray.temp_dir ? fs::path(*tray.temp_dir) : host_.options_.cache_dir / "tray-icons";
    std::string name;
    for (const char c : tray.id) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    const fs::path file = folder / ("tray-" + name + ".png");
    if (const auto png = encode_png(tray.icon->image)) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      try {
        write_file_atomically(file, *png, false);
        spec.icon_path = file.string();
      } catch (const std::exception&) {
        // Without its file the icon keeps the application's picture.
      }
    }
  }
  backend->put_page_icon(spec, tray.visible, [this](const std::string& item) {
    host_.emit_all(kMenuEvent, Json{{"id", item}});
  });
}

void MenuTrayCommands::refresh_trays() {
  for (const auto& tray : trays_) show(*tray);
}

Json MenuTrayCommands::tray(const std::string& command, const Json& args, bool& handled) {
  handled = true;
  if (command == "new") {
    const Json options = args.value("options", Json::object());
    if (!options.is_object()) refuse("invalid args `options`: expected a map");
    auto tray = std::make_shared<PageTray>();
    tray->id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>()
                                                                    : fmt::format("qv-tray-{}", next_id_++);
    for (const auto& existing : trays_) {
      if (existing->id == tray->id) refuse(fmt::format("a tray icon with id `{}` already exists", tray->id));
    }
    if (options.contains("tooltip") && !options["tooltip"].is_null()) tray->tooltip = text_arg(options, "tooltip");
    if (options.contains("title") && !options["title"].is_null()) tray->title = text_arg(options, "title");
    if (options.contains("icon") && !options["icon"].is_null()) tray->icon = image_arg(options["icon"]);
    if (options.contains("tempDirPath") && !options["tempDirPath"].is_null()) {
      tray->temp_dir = text_arg(options, "tempDirPath");
    }
    if (options.contains("menu") && !options["menu"].is_null()) tray->menu = menu_of({{"rid", options["menu"].at(0)}});
    const auto rid = resources_.add(tray);
    trays_.push_back(tray);
    show(*tray);
    return Json::array({rid, tray->id});
  }
  if (command == "get_by_id") {
    const std::string id = text_arg(args, "id");
    for (const auto& tray : trays_) {
      if (tray->id == id) return *resources_.find(tray);
    }
    return nullptr;
  }
  if (command == "remove_by_id") {
    const std::string id = text_arg(args, "id");
    const auto it = std::find_if(trays_.begin(), trays_.end(), [&](const auto& tray) { return tray->id == id; });
    if (it == trays_.end()) refuse(fmt::format("tray icon not found: {}", id));
    if (const auto rid = resources_.find(*it)) resources_.close(*rid);
    if (TrayBackend* backend = host_.tray_backend()) backend->remove_page_icon(id);
    trays_.erase(it);
    return nullptr;
  }
  const auto tray = tray_of(args);
  if (command == "set_icon" || command == "set_icon_with_as_template") {
    const Json icon = args.value("icon", Json());
    tray->icon = icon.is_null() ? nullptr : image_arg(icon);
  } else if (command == "set_menu") {
    const Json menu = args.value("menu", Json());
    tray->menu = menu.is_null() ? nullptr : menu_of({{"rid", menu.is_array() && !menu.empty() ? menu[0] : menu}});
  } else if (command == "set_tooltip") {
    const Json tooltip = args.value("tooltip", Json());
    tray->tooltip = tooltip.is_string() ? tooltip.get<std::string>() : std::string();
  } else if (command == "set_title") {
    const Json title = args.value("title", Json());
    tray->title = title.is_string() ? title.get<std::string>() : std::string();
  } else if (command == "set_visible") {
    tray->visible = bool_arg(args, "visible");
  } else if (command == "set_temp_dir_path") {
    const Json path = args.value("path", Json());
    tray->temp_dir = path.is_string() ? std::optional(path.get<std::string>()) : std::nullopt;
  } else {
    handled = false;
    return nullptr;
  }
  show(*tray);
  return nullptr;
}

}  // namespace qv

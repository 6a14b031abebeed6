// The tray icons as StatusNotifier items, spoken over D-Bus directly. Each
// icon has a connection of its own to the session bus, on which it serves an
// org.kde.StatusNotifierItem object and a com.canonical.dbusmenu object for
// its menu, and registers itself with the desktop's
// org.kde.StatusNotifierWatcher (again whenever a watcher appears). The
// desktop's tray calls Activate for a left click and shows the menu itself
// on a right click, so a left click reaches the icon's handler and opens no
// menu; a removed icon closes its connection, which takes it off the tray.
//
// All of GDBus runs on a thread of its own with a main context of its own;
// the handlers are handed to the main thread.
#include <gio/gio.h>

#include <future>
#include <map>
#include <memory>

#include "logging/log.h"
#include "runtime/main_thread.h"
#include "runtime/named_thread.h"
#include "tray/image_codec.h"
#include "tray/tray_record.h"

namespace qv {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)XML";

// A picture as the tray takes it: ARGB32 pixels in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

std::optional<Pixmap> pixmap_of_file(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  const auto image = decode_image(std::string_view(contents, length));
  g_free(contents);
  if (!image) return std::nullopt;
  Pixmap pixmap{static_cast<int>(image->width), static_cast<int>(image->height), {}};
  pixmap.argb.reserve(image->rgba.size());
  for (std::size_t i = 0; i + 3 < image->rgba.size(); i += 4) {
    pixmap.argb += image->rgba[i + 3];
    pixmap.argb.append(image->rgba, i, 3);
  }
  return pixmap;
}

GVariant* pixmaps_variant(const std::optional<Pixmap>& pixmap) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (pixmap) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap->argb.data(), pixmap->argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", pixmap->width, pixmap->height, bytes);
  }
  return g_variant_builder_end(&list);
}

// A menu as dbusmenu numbers it: entry 0 is the root, the others are the
// items in depth-first order, each knowing its parent and children.
struct MenuEntry {
  int parent = 0;
  std::vector<int> children;
  TrayMenuItem item;  // without its children
};

void flatten(const std::vector<TrayMenuItem>& items, int parent, std::vector<MenuEntry>& entries) {
  for (const TrayMenuItem& item : items) {
    const int id = static_cast<int>(entries.size());
    MenuEntry entry{parent, {}, item};
    entry.item.children.clear();
    entries.push_back(std::move(entry));
    entries[static_cast<std::size_t>(parent)].children.push_back(id);
    flatten(item.children, id, entries);
  }
}

std::vector<MenuEntry> menu_entries(const std::vector<TrayMenuItem>& items) {
  std::vector<MenuEntry> entries(1);
  flatten(items, 0, entries);
  return entries;
}

bool is_separator(const MenuEntry& entry, int id) {
  return id != 0 && entry.item.id.empty() && entry.children.empty();
}

// Underscores mark mnemonics in dbusmenu labels; the item's text is shown
// as written.
std::string label_of(const std::string& text) {
  std::string label;
  for (const char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

bool wanted(const char* name, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  for (const std::string& wanted_name : names) {
    if (wanted_name == name) return true;
  }
  return false;
}

GVariant* entry_properties(const std::vector<MenuEntry>& entries, int id, const std::vector<std::string>& names) {
  const MenuEntry& entry = entries[static_cast<std::size_t>(id)];
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(name, names)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (is_separator(entry, id)) {
    add("type", g_variant_new_string("separator"));
  } else {
    add("label", g_variant_new_string(label_of(entry.item.text).c_str()));
    add("enabled", g_variant_new_boolean(entry.item.enabled));
    if (entry.item.checked) {
      add("toggle-type", g_variant_new_string("checkmark"));
      add("toggle-state", g_variant_new_int32(*entry.item.checked ? 1 : 0));
    }
    if (!entry.children.empty()) add("children-display", g_variant_new_string("submenu"));
  }
  return g_variant_builder_end(&props);
}

GVariant* layout_of(const std::vector<MenuEntry>& entries, int id, int depth, const std::vector<std::string>& names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (const int child : entries[static_cast<std::size_t>(id)].children) {
      g_variant_builder_add(&children, "v", layout_of(entries, child, depth < 0 ? depth : depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, entry_properties(entries, id, names), &children);
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> strings;
  gsize count = 0;
  const gchar** list = g_variant_get_strv(array, &count);
  for (gsize i = 0; i < count; ++i) strings.emplace_back(list[i]);
  g_free(list);
  return strings;
}

std::vector<int> ints_of(GVariant* array) {
  gsize count = 0;
  const auto* values = static_cast<const gint32*>(g_variant_get_fixed_array(array, &count, sizeof(gint32)));
  return std::vector<int>(values, values + count);
}

class StatusNotifierTray;

// One icon on the tray (loop thread only).
struct Item {
  StatusNotifierTray* owner = nullptr;
  // A page's icon (by its id), or the application's own.
  bool page = false;
  std::string page_id;
  TraySpec spec;
  bool active = false;
  std::optional<Pixmap> pixmap;
  std::vector<MenuEntry> menu;
  guint32 revision = 1;
  GDBusConnection* connection = nullptr;
  guint item_object = 0;
  guint menu_object = 0;
  guint watcher_watch = 0;
};

class StatusNotifierTray : public TrayRecord {
 public:
  explicit StatusNotifierTray(std::optional<std::filesystem::path> icon) : icon_(std::move(icon)) {}

  // Reaches the session bus and starts the loop; false when the bus cannot
  // be reached.
  bool start() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
      log::info(log::kTray, "bandeja do sistema indisponível", {{"error", error->message}});
      g_error_free(error);
      return false;
    }
    address_ = address;
    g_free(address);
    if (icon_) app_pixmap_ = pixmap_of_file(icon_->string());
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = NamedThread("tray-status-notifier", [this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // The first connection tells whether the bus answers at all.
    return run_on_loop([this] {
      GDBusConnection* probe = connect();
      if (!probe) return false;
      g_dbus_connection_close_sync(probe, nullptr, nullptr);
      g_object_unref(probe);
      return true;
    });
  }

  ~StatusNotifierTray() override {
    if (!loop_) return;
    run_on_loop([this] {
      for (auto& [key, item] : items_) drop(*item);
      items_.clear();
      g_main_loop_quit(loop_);
    });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_dbus_node_info_unref(info_);
  }

  std::optional<std::string> create(const TraySpec& spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) override {
    record(spec, std::move(on_menu), std::move(on_icon), false);
    return run_on_loop([this, spec]() -> std::optional<std::string> {
      if (!put(kAppIcon, spec, false)) return std::string("não foi possível criar o ícone da bandeja");
      return std::nullopt;
    });
  }

  bool set_visible(std::string_view id, bool visible) override {
    if (!record_visible(id, visible)) return false;
    run_on_loop([this, visible] {
      const auto it = items_.find(kAppIcon);
      if (it != items_.end()) set_status(*it->second, visible);
    });
    return true;
  }

  bool on_screen() const override { return true; }

  void put_page_icon(const TraySpec& spec, bool visible, TrayMenuHandler on_menu) override {
    record_page_icon(spec, visible, std::move(on_menu));
    run_on_loop([this, spec, visible] { put(page_key(spec.id), spec, visible); });
  }

  bool remove_page_icon(std::string_view id) override {
    if (!forget_page_icon(id)) return false;
    run_on_loop([this, key = page_key(id)] {
      const auto it = items_.find(key);
      if (it == items_.end()) return;
      drop(*it->second);
      items_.erase(it);
    });
    return true;
  }

 private:
  // Runs `fn` on the loop's thread and waits for it.
  template <class F>
  auto run_on_loop(F fn) -> decltype(fn()) {
    using Result = decltype(fn());
    struct Call {
      F fn;
      std::promise<Result> done;
    };
    Call call{std::move(fn), {}};
    auto result = call.done.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          if constexpr (std::is_void_v<Result>) {
            call->fn();
            call->done.set_value();
          } else {
            call->done.set_value(call->fn());
          }
          return G_SOURCE_REMOVE;
        },
        &call);
    return result.get();
  }

  GDBusConnection* connect() {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      log::info(log::kTray, "bandeja do sistema indisponível", {{"error", error->message}});
      g_error_free(error);
    }
    return connection;
  }

  // The application's icon is kept under an empty key, a page's under its id.
  static inline const std::string kAppIcon;
  static std::string page_key(std::string_view id) { return "page:" + std::string(id); }

  // Makes or updates the icon kept under `key`.
  bool put(const std::string& key, const TraySpec& spec, bool active) {
    auto& slot = items_[key];
    const bool fresh = !slot;
    if (fresh) {
      slot = std::make_unique<Item>();
      slot->owner = this;
      slot->page = key != kAppIcon;
      slot->page_id = spec.id;
    }
    Item& item = *slot;
    std::vector<MenuEntry> old_menu = std::move(item.menu);
    item.spec = spec;
    item.menu = menu_entries(spec.menu);
    item.pixmap = spec.icon_path ? pixmap_of_file(*spec.icon_path) : app_pixmap_;
    if (fresh) {
      item.active = active;
      if (!open(item)) {
        items_.erase(key);
        return false;
      }
      return true;
    }
    emit(item, kItemPath, kItemInterface, "NewTitle", nullptr);
    emit(item, kItemPath, kItemInterface, "NewIcon", nullptr);
    emit(item, kItemPath, kItemInterface, "NewToolTip", nullptr);
    menu_changed(item, old_menu);
    set_status(item, active);
    return true;
  }

  bool open(Item& item) {
    item.connection = connect();
    if (!item.connection) return false;
    static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
    GError* error = nullptr;
    item.item_object = g_dbus_connection_register_object(item.connection, kItemPath,
                                                         g_dbus_node_info_lookup_interface(info_, kItemInterface),
                                                         &item_vtable, &item, nullptr, &error);
    if (item.item_object) {
      item.menu_object = g_dbus_connection_register_object(item.connection, kMenuPath,
                                                           g_dbus_node_info_lookup_interface(info_, kMenuInterface),
                                                           &menu_vtable, &item, nullptr, &error);
    }
    if (!item.menu_object) {
      log::info(log::kTray, "não foi possível criar o ícone da bandeja", {{"error", error->message}});
      g_error_free(error);
      drop(item);
      return false;
    }
    // A watcher that appears later (a panel started or restarted) learns
    // of the icon then.
    item.watcher_watch = g_bus_watch_name_on_connection(item.connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                        on_watcher_appeared, nullptr, &item, nullptr);
    return true;
  }

  // Takes the icon off the bus (loop thread).
  void drop(Item& item) {
    if (!item.connection) return;
    if (item.watcher_watch) g_bus_unwatch_name(item.watcher_watch);
    if (item.item_object) g_dbus_connection_unregister_object(item.connection, item.item_object);
    if (item.menu_object) g_dbus_connection_unregister_object(item.connection, item.menu_object);
    g_dbus_connection_flush_sync(item.connection, nullptr, nullptr);
    g_dbus_connection_close_sync(item.connection, nullptr, nullptr);
    g_object_unref(item.connection);
    item.connection = nullptr;
  }

  static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer) {
    g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, nullptr);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    log::info(log::kTray, "o tray do desktop recusou o ícone", {{"error", error->message}});
    g_error_free(error);
  }

  void emit(Item& item, const char* path, const char* interface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(item.connection, nullptr, path, interface, signal, args, nullptr);
  }

  void set_status(Item& item, bool active) {
    if (item.active == active) return;
    item.active = active;
    emit(item, kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", active ? "Active" : "Passive"));
  }

  // Tells the desktop what changed in the menu: the changed entries' new
  // properties when its shape is the same, else a new layout.
  void menu_changed(Item& item, const std::vector<MenuEntry>& old_menu) {
    bool same_shape = old_menu.size() == item.menu.size();
    for (std::size_t i = 0; same_shape && i < old_menu.size(); ++i) {
      const int id = static_cast<int>(i);
      same_shape = old_menu[i].parent == item.menu[i].parent && old_menu[i].children == item.menu[i].children &&
                   is_separator(old_menu[i], id) == is_separator(item.menu[i], id);
    }
    if (!same_shape) {
      emit(item, kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", ++item.revision, 0));
      return;
    }
    GVariantBuilder updated;
    GVariantBuilder removed;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    bool any = false;
    for (int id = 1; id < static_cast<int>(item.menu.size()); ++id) {
      GVariant* before = g_variant_ref_sink(entry_properties(old_menu, id, {}));
      GVariant* after = g_variant_ref_sink(entry_properties(item.menu, id, {}));
      if (!g_variant_equal(before, after)) {
        any = true;
        g_variant_builder_add(&updated, "(i@a{sv})", id, after);
        GVariantBuilder gone;
        g_variant_builder_init(&gone, G_VARIANT_TYPE_STRING_ARRAY);
        GVariantIter iter;
        g_variant_iter_init(&iter, before);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
          GVariant* still = g_variant_lookup_value(after, key, nullptr);
          if (still) {
            g_variant_unref(still);
          } else {
            g_variant_builder_add(&gone, "s", key);
          }
          g_variant_unref(value);
        }
        g_variant_builder_add(&removed, "(i@as)", id, g_variant_builder_end(&gone));
      }
      g_variant_unref(before);
      g_variant_unref(after);
    }
    if (any) {
      emit(item, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
           g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
    } else {
      g_variant_builder_clear(&updated);
      g_variant_builder_clear(&removed);
    }
  }

  // A click on an icon, handed to the application's icon handler (page
  // icons have none).
  void icon_event(const Item& item, TrayIconEvent::Button button) {
    if (item.page) return;
    TrayIconHandler handler = icon_handler();
    if (handler) run_on_main([handler, button] { handler({TrayIconEvent::Kind::Click, button, true}); });
  }

  void item_clicked(const Item& item, int id) {
    const MenuEntry& entry = item.menu[static_cast<std::size_t>(id)];
    if (entry.item.id.empty() || !entry.item.enabled || !entry.children.empty()) return;
    TrayMenuHandler handler = item.page ? page_menu_handler(item.page_id) : menu_handler();
    if (handler) run_on_main([handler, id = entry.item.id] { handler(id); });
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* item = static_cast<Item*>(data);
    const std::string_view name(method);
    if (name == "Activate") {
      item->owner->icon_event(*item, TrayIconEvent::Button::Left);
    } else if (name == "SecondaryActivate") {
      item->owner->icon_event(*item, TrayIconEvent::Button::Middle);
    } else if (name == "ContextMenu") {
      // The desktop asks the icon for its menu: the menu's viewers are asked
      // to open it, and the icon's handler hears a right click.
      item->owner->emit(*item, kMenuPath, kMenuInterface, "ItemActivationRequested", g_variant_new("(iu)", 0, 0u));
      item->owner->icon_event(*item, TrayIconEvent::Button::Right);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                    GError** error, gpointer data) {
    const Item& item = *static_cast<Item*>(data);
    const std::string_view name(property);
    const std::string& title = item.spec.title.empty() ? item.spec.tooltip : item.spec.title;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(item.spec.id.c_str());
    if (name == "Title") return g_variant_new_string(title.c_str());
    if (name == "Status") return g_variant_new_string(item.active ? "Active" : "Passive");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string("");
    if (name == "IconPixmap") return pixmaps_variant(item.pixmap);
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(std::nullopt), item.spec.tooltip.c_str(), "");
    }
    // A page's icon has no click handler: a left click on it opens its menu,
    // as the page's icons have always done.
    if (name == "ItemIsMenu") return g_variant_new_boolean(item.page || item.spec.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* item = static_cast<Item*>(data);
    const auto& menu = item->menu;
    const auto known = [&](int id) { return id >= 0 && id < static_cast<int>(menu.size()); };
    const auto unknown = [&](int id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
    };
    const std::string_view name(method);
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = -1;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      const std::vector<std::string> wanted_names = strings_of(names);
      g_variant_unref(names);
      if (!known(parent)) return unknown(parent);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", item->revision, layout_of(menu, parent, depth, wanted_names)));
    } else if (name == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      std::vector<int> wanted_ids = ints_of(ids);
      const std::vector<std::string> wanted_names = strings_of(names);
      g_variant_unref(ids);
      g_variant_unref(names);
      if (wanted_ids.empty()) {
        for (int id = 0; id < static_cast<int>(menu.size()); ++id) wanted_ids.push_back(id);
      }
      GVariantBuilder result;
      g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
      for (const int id : wanted_ids) {
        if (known(id)) g_variant_builder_add(&result, "(i@a{sv})", id, entry_properties(menu, id, wanted_names));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      if (!known(id)) return unknown(id);
      GVariant* props = g_variant_ref_sink(entry_properties(menu, id, {property}));
      GVariant* value = g_variant_lookup_value(props, property, nullptr);
      g_variant_unref(props);
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s",
                                              property);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!known(id)) return unknown(id);
      if (std::string_view(event) == "clicked" && id != 0) item->owner->item_clicked(*item, id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!known(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if (std::string_view(event) == "clicked" && id != 0) {
          item->owner->item_clicked(*item, id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (name == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      if (!known(id)) return unknown(id);
      // The menu is always current: nothing to fetch before it shows.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(parameters, "(@ai)", &ids);
      GVariantBuilder updates;
      GVariantBuilder errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (const int id : ints_of(ids)) {
        if (!known(id)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
    }
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                    GError** error, gpointer) {
    const std::string_view name(property);
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  std::optional<std::filesystem::path> icon_;
  std::string address_;
  GDBusNodeInfo* info_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NamedThread thread_;
  // The application's picture, for icons that bring none of their own.
  std::optional<Pixmap> app_pixmap_;
  // The icons by key (loop thread only).
  std::map<std::string, std::unique_ptr<Item>> items_;
};

}  // namespace

std::unique_ptr<TrayBackend> make_status_notifier_tray_on_bus(std::optional<std::filesystem::path> icon) {
  auto tray = std::make_unique<StatusNotifierTray>(std::move(icon));
  if (!tray->start()) return nullptr;
  return tray;
}

std::unique_ptr<TrayBackend> make_status_notifier_tray(std::optional<std::filesystem::path> icon) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!session_bus_available() || !((display && *display) || (wayland && *wayland))) return nullptr;
  return make_status_notifier_tray_on_bus(std::move(icon));
}

}  // namespace qv

// The StatusNotifier item lives on a thread of its own that runs the
// toolkit's loop; every toolkit call is made on that thread, and menu
// activations are handed to the main thread.
#include <libayatana-appindicator/app-indicator.h>

#include <future>
#include <map>
#include <thread>

#include "logging/log.h"
#include "runtime/main_thread.h"
#include "tray/tray_record.h"

namespace qv {
namespace {

// Runs `fn` on the toolkit's thread and waits for it.
template <class F>
auto run_on_toolkit(F fn) -> decltype(fn()) {
  using Result = decltype(fn());
  struct Call {
    F fn;
    std::promise<Result> done;
  };
  Call call{std::move(fn), {}};
  auto result = call.done.get_future();
  g_main_context_invoke(
      nullptr,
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

// The menu of `items`; an activated entry calls `activated` with its id.
// Toolkit thread only.
GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, void (*activated)(GtkMenuItem*, gpointer), gpointer data) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : items) {
    if (item.id.empty() && item.children.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* entry = item.checked ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                    : gtk_menu_item_new_with_label(item.text.c_str());
    if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), *item.checked);
    gtk_widget_set_sensitive(entry, item.enabled);
    if (!item.children.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children, activated, data));
    } else {
      g_object_set_data_full(G_OBJECT(entry), "qv-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(activated), data);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

const char* item_id(GtkMenuItem* entry) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "qv-item-id"));
  return id ? id : "";
}

class IndicatorTray : public TrayRecord {
 public:
  explicit IndicatorTray(std::optional<std::filesystem::path> icon) : icon_(std::move(icon)) {}

  bool start() {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
      if (!gtk_init_check(nullptr, nullptr)) {
        started.set_value(false);
        return;
      }
      started.set_value(true);
      gtk_main();
    });
    if (ready.get()) return true;
    thread_.join();
    return false;
  }

  ~IndicatorTray() override {
    if (!thread_.joinable()) return;
    run_on_toolkit([this] {
      if (indicator_) g_object_unref(indicator_);
      indicator_ = nullptr;
      for (auto& [id, page] : pages_) g_object_unref(page.indicator);
      pages_.clear();
      gtk_main_quit();
    });
    thread_.join();
  }

  std::optional<std::string> create(const TraySpec& spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) override {
    record(spec, std::move(on_menu), std::move(on_icon));
    return run_on_toolkit([this, spec]() -> std::optional<std::string> {
      const std::string picture = icon_ ? icon_->string() : std::string();
      indicator_ = app_indicator_new(spec.id.c_str(), picture.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!indicator_) return std::string("não foi possível criar o ícone da bandeja");
      app_indicator_set_title(indicator_, spec.tooltip.c_str());
      GtkWidget* menu = build_menu(
          spec.menu,
          +[](GtkMenuItem* entry, gpointer self) { static_cast<IndicatorTray*>(self)->menu_activated(item_id(entry)); },
          this);
      app_indicator_set_menu(indicator_, GTK_MENU(menu));
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      return std::nullopt;
    });
  }

  bool set_visible(std::string_view id, bool visible) override {
    if (!exists(id)) return false;
    run_on_toolkit([this, visible] {
      if (indicator_) {
        app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
      }
    });
    return record_visible(id, visible);
  }

  bool on_screen() const override { return true; }

  void put_page_icon(const TraySpec& spec, bool visible, TrayMenuHandler on_menu) override {
    record_page_icon(spec, visible, std::move(on_menu));
    run_on_toolkit([this, spec, visible] {
      PageIndicator& page = pages_[spec.id];
      const std::string picture = spec.icon_path ? *spec.icon_path : icon_ ? icon_->string() : std::string();
      if (!page.indicator) {
        page.owner = this;
        page.id = spec.id;
        page.indicator =
            app_indicator_new(spec.id.c_str(), picture.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      } else {
        app_indicator_set_icon_full(page.indicator, picture.c_str(), spec.tooltip.c_str());
      }
      app_indicator_set_title(page.indicator, spec.tooltip.c_str());
      app_indicator_set_label(page.indicator, spec.title.c_str(), nullptr);
      // Each page icon's items carry the icon's record, so an activation is
      // handed to that icon's handler.
      GtkWidget* menu = build_menu(
          spec.menu,
          +[](GtkMenuItem* entry, gpointer data) {
            auto* page = static_cast<PageIndicator*>(data);
            page->owner->page_menu_activated(page->id, item_id(entry));
          },
          &page);
      app_indicator_set_menu(page.indicator, GTK_MENU(menu));
      app_indicator_set_status(page.indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    });
  }

  bool remove_page_icon(std::string_view id) override {
    if (!forget_page_icon(id)) return false;
    run_on_toolkit([this, id = std::string(id)] {
      const auto it = pages_.find(id);
      if (it == pages_.end()) return;
      app_indicator_set_status(it->second.indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(it->second.indicator);
      pages_.erase(it);
    });
    return true;
  }

 private:
  void menu_activated(std::string id) {
    TrayMenuHandler handler = menu_handler();
    if (handler) run_on_main([handler, id = std::move(id)] { handler(id); });
  }

  void page_menu_activated(std::string icon, std::string item) {
    TrayMenuHandler handler = page_menu_handler(icon);
    if (handler) run_on_main([handler, item = std::move(item)] { handler(item); });
  }

  struct PageIndicator {
    IndicatorTray* owner = nullptr;
    std::string id;
    AppIndicator* indicator = nullptr;
  };

  std::optional<std::filesystem::path> icon_;
  std::thread thread_;
  AppIndicator* indicator_ = nullptr;  // toolkit thread only
  // Page icons by id; std::map keeps each record's address (toolkit thread only).
  std::map<std::string, PageIndicator> pages_;
};

}  // namespace

std::unique_ptr<TrayBackend> make_status_notifier_tray(std::optional<std::filesystem::path> icon) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!session_bus_available() || !((display && *display) || (wayland && *wayland))) return nullptr;
  auto tray = std::make_unique<IndicatorTray>(std::move(icon));
  if (!tray->start()) {
    log::info(log::kTray, "bandeja do sistema indisponível: o toolkit não iniciou");
    return nullptr;
  }
  return tray;
}

}  // namespace qv

// The StatusNotifier item lives on a thread of its own that runs the
// toolkit's loop; every toolkit call is made on that thread, and menu
// activations are handed to the main thread.
#include <libayatana-appindicator/app-indicator.h>

#include <future>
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
      GtkWidget* menu = gtk_menu_new();
      for (const TrayMenuItem& item : spec.menu) {
        if (item.id.empty()) {
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
          continue;
        }
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(entry), "qv-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer self) {
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "qv-item-id"));
                           static_cast<IndicatorTray*>(self)->menu_activated(id ? id : "");
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      }
      gtk_widget_show_all(menu);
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

 private:
  void menu_activated(std::string id) {
    TrayMenuHandler handler = menu_handler();
    if (handler) run_on_main([handler, id = std::move(id)] { handler(id); });
  }

  std::optional<std::filesystem::path> icon_;
  std::thread thread_;
  AppIndicator* indicator_ = nullptr;  // toolkit thread only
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

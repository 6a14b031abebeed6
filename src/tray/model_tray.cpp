#include <sys/stat.h>

#include <cstdlib>

#include "tray/tray_record.h"

namespace qv {
namespace {

class ModelTray : public TrayRecord {
 public:
  std::optional<std::string> create(const TraySpec& spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) override {
    // A new icon starts hidden.
    record(spec, std::move(on_menu), std::move(on_icon), false);
    return std::nullopt;
  }
  bool set_visible(std::string_view id, bool visible) override { return record_visible(id, visible); }
  bool on_screen() const override { return false; }
  void put_page_icon(const TraySpec& spec, bool visible, TrayMenuHandler on_menu) override {
    record_page_icon(spec, visible, std::move(on_menu));
  }
  bool remove_page_icon(std::string_view id) override { return forget_page_icon(id); }
};

}  // namespace

bool session_bus_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat info;
  const std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::unique_ptr<TrayBackend> make_model_tray() { return std::make_unique<ModelTray>(); }

}  // namespace qv

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "tray/backend.h"

namespace qv {
namespace {

class ModelTray : public TrayBackend {
 public:
  std::optional<std::string> create(const TraySpec& spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) override {
    std::lock_guard lock(mutex_);
    spec_ = spec;
    visible_ = false;
    on_menu_ = std::move(on_menu);
    on_icon_ = std::move(on_icon);
    return std::nullopt;
  }
  bool exists(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    return spec_ && spec_->id == id;
  }
  bool set_visible(std::string_view id, bool visible) override {
    std::lock_guard lock(mutex_);
    if (!spec_ || spec_->id != id) return false;
    visible_ = visible;
    return true;
  }
  bool on_screen() const override { return false; }
  std::optional<TraySpec> spec() const override {
    std::lock_guard lock(mutex_);
    return spec_;
  }
  bool visible() const override {
    std::lock_guard lock(mutex_);
    return visible_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<TraySpec> spec_;
  bool visible_ = false;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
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

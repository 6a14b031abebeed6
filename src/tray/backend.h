// Where the real host puts its tray icon: a StatusNotifier item when the
// session has a bus and a display, otherwise a tray that keeps its menu model
// and shows nothing, so that start-up never fails for lack of a tray.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell_host.h"

namespace qv {

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // The handlers run on the main thread.
  virtual std::optional<std::string> create(const TraySpec& spec, TrayMenuHandler on_menu,
                                            TrayIconHandler on_icon) = 0;
  virtual bool exists(std::string_view id) const = 0;
  virtual bool set_visible(std::string_view id, bool visible) = 0;
  // Whether anything can appear on screen at all.
  virtual bool on_screen() const = 0;
  virtual std::optional<TraySpec> spec() const = 0;
  virtual bool visible() const = 0;

  // Icons made by the application's pages, beside its own one, each by its
  // id: `put_page_icon` makes or replaces one, `remove_page_icon` takes it
  // away (false when there is none). Activated menu items go to `on_menu`
  // on the main thread.
  virtual void put_page_icon(const TraySpec& spec, bool visible, TrayMenuHandler on_menu) = 0;
  virtual bool remove_page_icon(std::string_view id) = 0;
  // What a page icon shows now, and whether it is shown.
  virtual std::optional<std::pair<TraySpec, bool>> page_icon(std::string_view id) const = 0;
};

// Whether this session has a message bus a StatusNotifier item can live on.
bool session_bus_available();

// Keeps the icon's settings and visibility; draws nothing.
std::unique_ptr<TrayBackend> make_model_tray();
// StatusNotifier items on the session bus, with `icon` (a PNG file) as the
// application's picture (none: no picture); none when there is no session
// bus or no display.
std::unique_ptr<TrayBackend> make_status_notifier_tray(std::optional<std::filesystem::path> icon);
// The same whether or not there is a display; none when the session bus
// cannot be reached.
std::unique_ptr<TrayBackend> make_status_notifier_tray_on_bus(std::optional<std::filesystem::path> icon);

}  // namespace qv

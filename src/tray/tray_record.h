// What every tray backend keeps about its icon, under one lock: the settings
// it was created with, whether it is shown, and the handlers of its menu and
// icon. The backends add only what they draw.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>

#include "tray/backend.h"

namespace qv {

class TrayRecord : public TrayBackend {
 public:
  bool exists(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    return spec_ && spec_->id == id;
  }
  std::optional<TraySpec> spec() const override {
    std::lock_guard lock(mutex_);
    return spec_;
  }
  bool visible() const override {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  std::optional<std::pair<TraySpec, bool>> page_icon(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    const auto it = page_icons_.find(id);
    if (it == page_icons_.end()) return std::nullopt;
    return std::pair{it->second.spec, it->second.visible};
  }

 protected:
  // Takes the icon's settings and handlers, and its visibility when given.
  void record(const TraySpec& spec, TrayMenuHandler on_menu, TrayIconHandler on_icon,
              std::optional<bool> visible = std::nullopt) {
    std::lock_guard lock(mutex_);
    spec_ = spec;
    if (visible) visible_ = *visible;
    on_menu_ = std::move(on_menu);
    on_icon_ = std::move(on_icon);
  }
  // Records the visibility of the icon `id`; false when there is no such icon.
  bool record_visible(std::string_view id, bool visible) {
    std::lock_guard lock(mutex_);
    if (!spec_ || spec_->id != id) return false;
    visible_ = visible;
    return true;
  }
  TrayMenuHandler menu_handler() const {
    std::lock_guard lock(mutex_);
    return on_menu_;
  }
  TrayIconHandler icon_handler() const {
    std::lock_guard lock(mutex_);
    return on_icon_;
  }
  void record_page_icon(const TraySpec& spec, bool visible, TrayMenuHandler on_menu) {
    std::lock_guard lock(mutex_);
    page_icons_[spec.id] = PageIcon{spec, visible, std::move(on_menu)};
  }
  bool forget_page_icon(std::string_view id) {
    std::lock_guard lock(mutex_);
    const auto it = page_icons_.find(id);
    if (it == page_icons_.end()) return false;
    page_icons_.erase(it);
    return true;
  }
  TrayMenuHandler page_menu_handler(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto it = page_icons_.find(id);
    return it == page_icons_.end() ? TrayMenuHandler() : it->second.on_menu;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<TraySpec> spec_;
  bool visible_ = false;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
  struct PageIcon {
    TraySpec spec;
    bool visible = false;
    TrayMenuHandler on_menu;
  };
  std::map<std::string, PageIcon, std::less<>> page_icons_;
};

}  // namespace qv

#include "tray/tray.h"

#include <algorithm>

#include "errors/error_mapping.h"

namespace qv {

bool has_hidden_windows(WindowRegistry& registry) { return !registry.hidden.lock()->empty(); }

void remember_hidden_window(WindowRegistry& registry, std::string_view label) {
  auto hidden = registry.hidden.lock();
  std::erase(*hidden, label);
  hidden->emplace_back(label);
}

std::vector<std::string> take_hidden_windows(WindowRegistry& registry) {
  auto hidden = registry.hidden.lock();
  std::vector<std::string> taken;
  taken.swap(*hidden);
  return taken;
}

void create_tray(ShellHost& host, WindowRegistry& registry) {
  TraySpec spec;
  spec.id = std::string(kTrayIconId);
  spec.tooltip = std::string(kTrayTooltip);
  spec.menu = {{std::string(kTrayRestoreItemId), "Restaurar Quorvalent"},
               {"", ""},
               {std::string(kTrayCloseItemId), "Fechar Quorvalent..."}};
  spec.menu_on_left_click = false;
  if (auto failure = host.create_tray(
          spec, [&host, &registry](const std::string& id) { handle_tray_menu_event(host, registry, id); },
          [&host, &registry](const TrayIconEvent& event) { handle_tray_icon_event(host, registry, event); })) {
    throw internal_error(*failure);
  }
  if (!host.set_tray_visible(kTrayIconId, false)) throw internal_error("não foi possível esconder o ícone da bandeja");
}

void refresh_tray_icon(ShellHost& host, WindowRegistry& registry) {
  if (!host.tray_exists(kTrayIconId)) return;
  host.set_tray_visible(kTrayIconId, has_hidden_windows(registry));
}

void restore_hidden_windows(ShellHost& host, WindowRegistry& registry, const std::vector<std::string>& labels) {
  std::vector<std::string> failed;
  for (const std::string& label : labels) {
    if (!host.window_exists(label)) continue;
    if (!host.show_window(label)) {
      failed.push_back(label);
      continue;
    }
    host.unminimize_window(label);
    host.focus_window(label);
  }
  for (const std::string& label : failed) remember_hidden_window(registry, label);
  refresh_tray_icon(host, registry);
}

void request_close_from_tray(ShellHost& host, WindowRegistry& registry) {
  const std::vector<std::string> hidden = take_hidden_windows(registry);
  std::optional<std::string> target;
  if (std::find(hidden.begin(), hidden.end(), kMainWindowLabel) != hidden.end()) {
    target = std::string(kMainWindowLabel);
  } else if (!hidden.empty()) {
    target = hidden.back();
  }
  restore_hidden_windows(host, registry, hidden);
  if (!target || !host.window_exists(*target)) return;
  host.show_window(*target);
  host.unminimize_window(*target);
  host.focus_window(*target);
  host.request_close_window(*target);
}

void handle_tray_menu_event(ShellHost& host, WindowRegistry& registry, std::string_view item_id) {
  if (item_id == kTrayRestoreItemId) {
    restore_hidden_windows(host, registry, take_hidden_windows(registry));
  } else if (item_id == kTrayCloseItemId) {
    request_close_from_tray(host, registry);
  }
}

void handle_tray_icon_event(ShellHost& host, WindowRegistry& registry, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left && event.released) {
    restore_hidden_windows(host, registry, take_hidden_windows(registry));
  }
}

void hide_window_to_tray(ShellHost& host, WindowRegistry& registry, std::string_view label) {
  if (!host.tray_exists(kTrayIconId)) throw internal_error("ícone da bandeja indisponível");
  if (!host.set_tray_visible(kTrayIconId, true)) throw internal_error("não foi possível mostrar o ícone da bandeja");
  if (!host.hide_window(label)) throw internal_error("não foi possível esconder a janela");
  remember_hidden_window(registry, label);
}

}  // namespace qv

#include "tray/tray.h"

#include <algorithm>

#include "errors/error_mapping.h"

namespace qv {

bool HiddenWindows::any() { return !labels_.lock()->empty(); }

void HiddenWindows::remember(std::string_view label) {
  auto labels = labels_.lock();
  std::erase(*labels, label);
  labels->emplace_back(label);
}

void HiddenWindows::forget(std::string_view label) { std::erase(*labels_.lock(), label); }

std::vector<std::string> HiddenWindows::take() {
  auto labels = labels_.lock();
  std::vector<std::string> taken;
  taken.swap(*labels);
  return taken;
}

std::vector<std::string> HiddenWindows::labels() { return *labels_.lock(); }

void create_tray(ShellHost& host, HiddenWindows& hidden) {
  TraySpec spec;
  spec.id = std::string(kTrayIconId);
  spec.tooltip = std::string(kTrayTooltip);
  spec.menu = {{std::string(kTrayRestoreItemId), "Restaurar Quorvalent"},
               {"", ""},
               {std::string(kTrayCloseItemId), "Fechar Quorvalent..."}};
  spec.menu_on_left_click = false;
  if (auto failure = host.create_tray(
          spec, [&host, &hidden](const std::string& id) { handle_tray_menu_event(host, hidden, id); },
          [&host, &hidden](const TrayIconEvent& event) { handle_tray_icon_event(host, hidden, event); })) {
    throw internal_error(*failure);
  }
  if (!host.set_tray_visible(kTrayIconId, false)) throw internal_error("não foi possível esconder o ícone da bandeja");
}

void refresh_tray_icon(ShellHost& host, HiddenWindows& hidden) {
  if (!host.tray_exists(kTrayIconId)) return;
  host.set_tray_visible(kTrayIconId, hidden.any());
}

void restore_hidden_windows(ShellHost& host, HiddenWindows& hidden, const std::vector<std::string>& labels) {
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
  for (const std::string& label : failed) hidden.remember(label);
  refresh_tray_icon(host, hidden);
}

void request_close_from_tray(ShellHost& host, HiddenWindows& hidden) {
  const std::vector<std::string> labels = hidden.take();
  std::optional<std::string> target;
  if (std::find(labels.begin(), labels.end(), kMainWindowLabel) != labels.end()) {
    target = std::string(kMainWindowLabel);
  } else if (!labels.empty()) {
    target = labels.back();
  }
  restore_hidden_windows(host, hidden, labels);
  if (!target || !host.window_exists(*target)) return;
  host.show_window(*target);
  host.unminimize_window(*target);
  host.focus_window(*target);
  host.request_close_window(*target);
}

void handle_tray_menu_event(ShellHost& host, HiddenWindows& hidden, std::string_view item_id) {
  if (item_id == kTrayRestoreItemId) {
    restore_hidden_windows(host, hidden, hidden.take());
  } else if (item_id == kTrayCloseItemId) {
    request_close_from_tray(host, hidden);
  }
}

void handle_tray_icon_event(ShellHost& host, HiddenWindows& hidden, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left && event.released) {
    restore_hidden_windows(host, hidden, hidden.take());
  }
}

void hide_window_to_tray(ShellHost& host, HiddenWindows& hidden, std::string_view label) {
  if (!host.tray_exists(kTrayIconId)) throw internal_error("ícone da bandeja indisponível");
  if (!host.set_tray_visible(kTrayIconId, true)) throw internal_error("não foi possível mostrar o ícone da bandeja");
  if (!host.hide_window(label)) throw internal_error("não foi possível esconder a janela");
  hidden.remember(label);
}

}  // namespace qv

// The clipboard, written through a window's page, and the tray icon.
#include "chromium_host/chromium_host.h"
#include "json/write.h"
#include "logging/log.h"

namespace qv {

// Without a display the browser keeps a clipboard of its own, shared by the
// application's windows.
std::optional<std::string> ChromiumHost::write_clipboard_text(std::string_view text) {
  std::optional<std::string> session;
  for (const std::string& label : window_labels()) {
    if ((session = session_of(label))) break;
  }
  if (!session) return std::string("nenhuma janela aberta para a área de transferência");
  // A copy made by the page with a user gesture reaches the system clipboard
  // without asking for a permission; the page's focus and selection return.
  const std::string expression = fmt::format(
      R"JS((() => {{
  const text = {};
  const active = document.activeElement;
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  if (active && typeof active.focus === "function") active.focus();
  return copied;
}})())JS",
      json::write_compact(Json(text)));
  auto answer = browser_->connection().try_call(
      "Runtime.evaluate", {{"expression", expression}, {"userGesture", true}, {"returnByValue", true}}, *session);
  if (!answer) return answer.error;
  if (answer.result->contains("exceptionDetails")) return std::string("a cópia falhou na página");
  if (!(*answer.result)["result"].value("value", false)) return std::string("o navegador recusou a cópia");
  return std::nullopt;
}

std::optional<std::string> ChromiumHost::read_clipboard_text(std::string_view label, std::string& text) {
  // The application's pages hold the permission to read; the browser still
  // wants the document focused.
  const auto answer = evaluate_in_window(label, "navigator.clipboard.readText()");
  if (!answer) return answer.error.empty() ? std::string("a leitura da área de transferência falhou") : answer.error;
  if (!answer.result->is_string()) return std::string("a área de transferência não contém texto");
  text = answer.result->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> ChromiumHost::create_tray(const TraySpec& spec, TrayMenuHandler on_menu,
                                                     TrayIconHandler on_icon) {
  if (!tray_) tray_ = make_model_tray();
  return tray_->create(spec, std::move(on_menu), std::move(on_icon));
}

bool ChromiumHost::tray_exists(std::string_view id) const { return tray_ && tray_->exists(id); }

bool ChromiumHost::set_tray_visible(std::string_view id, bool visible) {
  if (!tray_) return false;
  const bool was_visible = tray_->visible();
  if (!tray_->set_visible(id, visible)) return false;
  // Without a desktop the icon is only a model; its changes show in the log.
  if (was_visible != visible) log::info(log::kHost, visible ? "ícone da bandeja mostrado" : "ícone da bandeja escondido");
  return true;
}


}  // namespace qv

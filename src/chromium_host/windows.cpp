// Application windows: each is a page target in a browser window of its own.
#include <cmath>

#include "chromium_host/bridge_script.h"
#include "chromium_host/chromium_host.h"

namespace qv {

bool ChromiumHost::window_exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> ChromiumHost::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::optional<std::string> ChromiumHost::window_title(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.spec.title;
}

bool ChromiumHost::window_hidden(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it != windows_.end() && it->second.hidden;
}

std::optional<std::pair<double, double>> ChromiumHost::window_inner_size(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.inner;
}

devtools::CallOutcome ChromiumHost::call_for_window(std::string_view label, Via via, std::string_view method,
                                                    Json params) {
  if (via == Via::window) {
    const auto id = window_id_of(label);
    if (!id) return {};
    params["windowId"] = *id;
  } else {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.target_id.empty()) return {};
    params["targetId"] = it->second.target_id;
  }
  return browser_->connection().try_call(method, std::move(params));
}

std::optional<int> ChromiumHost::window_id_of(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.target_id.empty()) return std::nullopt;
    if (it->second.window_id) return it->second.window_id;
  }
  const auto answer = call_for_window(label, Via::target, "Browser.getWindowForTarget");
  if (!answer) return std::nullopt;
  const int id = answer.result->value("windowId", 0);
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.window_id = id;
  return id;
}

std::optional<ChromiumHost::Bounds> ChromiumHost::window_bounds(std::string_view label) {
  const auto answer = call_for_window(label, Via::window, "Browser.getWindowBounds");
  if (!answer) return std::nullopt;
  try {
    const Json& bounds = answer.result->at("bounds");
    return Bounds{bounds.value("left", 0), bounds.value("top", 0), bounds.value("width", 0),
                  bounds.value("height", 0), bounds.value("windowState", std::string("normal"))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ChromiumHost::set_window_state(std::string_view label, std::string_view state) {
  return static_cast<bool>(
      call_for_window(label, Via::window, "Browser.setWindowBounds", {{"bounds", {{"windowState", state}}}}));
}

std::optional<std::string> ChromiumHost::create_window(const WindowSpec& spec) {
  if (!browser_ || browser_->connection().closed()) return std::string("o Chromium não está em execução");
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return "a janela " + spec.label + " já existe";
    Window window;
    window.spec = spec;
    windows_.emplace(spec.label, std::move(window));
  }
  const auto answer = browser_->connection().try_call(
      "Target.createTarget", {{"url", std::string(kWindowMarker) + spec.label},
                              {"newWindow", true},
                              {"width", static_cast<int>(std::lround(spec.width))},
                              {"height", static_cast<int>(std::lround(spec.height))}});
  std::lock_guard lock(mutex_);
  if (!answer) {
    windows_.erase(spec.label);
    return answer.error;
  }
  const std::string target_id = answer.result->value("targetId", std::string());
  if (auto it = windows_.find(spec.label); it != windows_.end()) {
    it->second.target_id = target_id;
    label_by_target_[target_id] = spec.label;
  }
  return std::nullopt;
}

std::optional<std::pair<int, int>> ChromiumHost::window_outer_position(std::string_view label) {
  const auto bounds = window_bounds(label);
  if (!bounds) return std::nullopt;
  return std::pair{bounds->left, bounds->top};
}

bool ChromiumHost::set_window_position(std::string_view label, int x, int y) {
  const auto id = window_id_of(label);
  if (!id) return false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.positioned = true;
  }
  return static_cast<bool>(
      call_for_window(label, Via::window, "Browser.setWindowBounds", {{"bounds", {{"left", x}, {"top", y}}}}));
}

// The browser cannot take a window off the screen, so hiding minimises it
// and showing restores it.
bool ChromiumHost::show_window(std::string_view label) {
  bool hidden;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    hidden = it->second.hidden;
  }
  if (hidden && !set_window_state(label, "normal")) return false;
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.hidden = false;
  return true;
}

bool ChromiumHost::hide_window(std::string_view label) {
  if (!window_exists(label) || !set_window_state(label, "minimized")) return false;
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.hidden = true;
  return true;
}

bool ChromiumHost::unminimize_window(std::string_view label) {
  const auto bounds = window_bounds(label);
  if (!bounds) return false;
  if (bounds->state != "minimized") return true;
  return set_window_state(label, "normal");
}

bool ChromiumHost::focus_window(std::string_view label) {
  return static_cast<bool>(call_for_window(label, Via::target, "Target.activateTarget"));
}

bool ChromiumHost::request_close_window(std::string_view label) {
  if (!window_exists(label)) return false;
  bool prevented = false;
  if (window_handler_) {
    WindowEvent request{WindowEvent::Kind::CloseRequested};
    request.prevent_close = [&prevented] { prevented = true; };
    window_handler_(std::string(label), request);
  }
  if (prevented) return true;
  return destroy_window(label);
}

bool ChromiumHost::destroy_window(std::string_view label) {
  return static_cast<bool>(call_for_window(label, Via::target, "Target.closeTarget"));
}

std::optional<double> ChromiumHost::scale_factor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.scale;
}

bool ChromiumHost::disable_browser_accelerator_keys(std::string_view label) {
  std::string session;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.session_id.empty()) return false;
    if (it->second.accelerators_blocked) return true;
    it->second.accelerators_blocked = true;
    session = it->second.session_id;
  }
  devtools::Connection& cdp = browser_->connection();
  cdp.send("Page.addScriptToEvaluateOnNewDocument", {{"source", accelerator_block_script()}}, session);
  evaluate_in(session, accelerator_block_script());
  return true;
}

}  // namespace qv

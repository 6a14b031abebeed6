// Application windows: each is a page target in a browser window of its own.
#include <cmath>

#include "chromium_host/bridge_script.h"
#include "chromium_host/chromium_host.h"
#include "json/write.h"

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
  std::optional<std::string> session;
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return "a janela " + spec.label + " já existe";
    Window window;
    window.spec = spec;
    if (!startup_label_) {
      // The first window takes over the browser's start-up app window, now
      // or as soon as it is attached.
      startup_label_ = spec.label;
      if (!startup_session_.empty()) {
        window.target_id = startup_target_;
        window.session_id = startup_session_;
        label_by_target_[startup_target_] = spec.label;
        label_by_session_[startup_session_] = spec.label;
        session = startup_session_;
      }
      windows_.emplace(spec.label, std::move(window));
    } else {
      windows_.emplace(spec.label, std::move(window));
      session = std::string();
    }
  }
  if (!session) return std::nullopt;
  if (!session->empty()) {
    setup_session(spec.label, *session);
    apply_window_size(spec.label);
    return std::nullopt;
  }
  const auto failure = open_app_window(spec);
  if (failure) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(spec.label); it != windows_.end() && it->second.session_id.empty()) {
      windows_.erase(it);
    }
  }
  return failure;
}

std::optional<std::string> ChromiumHost::open_app_window(const WindowSpec& spec) {
  // An application window opens it (one showing the application's page
  // first); a popup of an app window is an app window too.
  std::vector<std::string> openers;
  {
    std::lock_guard lock(mutex_);
    for (const bool showing_app : {true, false}) {
      for (const auto& [label, window] : windows_) {
        if (label != spec.label && !window.session_id.empty() && window.app_contexts.empty() != showing_app) {
          openers.push_back(label);
        }
      }
    }
  }
  const std::string features =
      fmt::format("popup,noopener,width={},height={}", std::lround(spec.width), std::lround(spec.height));
  const std::string expression =
      fmt::format("window.open({}, \"_blank\", {}), true", json::write_compact(Json(std::string(kWindowMarker) + spec.label)),
                  json::write_compact(Json(features)));
  std::string error = "nenhuma janela do aplicativo pode abrir outra";
  for (const std::string& opener : openers) {
    std::string opener_target;
    {
      std::lock_guard lock(mutex_);
      const auto it = windows_.find(opener);
      if (it == windows_.end()) continue;
      opener_target = it->second.target_id;
      // Noted before the page opens it: the new target may attach first.
      pending_opens_[opener_target].push_back(spec.label);
    }
    const auto answer = evaluate_in_window(opener, expression);
    if (answer) return std::nullopt;
    error = answer.error;
    std::lock_guard lock(mutex_);
    if (auto it = pending_opens_.find(opener_target); it != pending_opens_.end()) {
      std::erase(it->second, spec.label);
      if (it->second.empty()) pending_opens_.erase(it);
    }
  }
  return error;
}

void ChromiumHost::apply_window_size(std::string_view label) {
  double width = 0;
  double height = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    width = it->second.spec.width;
    height = it->second.spec.height;
  }
  if (width <= 0 || height <= 0) return;
  call_for_window(label, Via::window, "Browser.setWindowBounds",
                  {{"bounds", {{"width", static_cast<int>(std::lround(width))},
                               {"height", static_cast<int>(std::lround(height))}}}});
}

devtools::CallOutcome ChromiumHost::evaluate_in_window(std::string_view label, std::string_view expression) {
  std::string session;
  std::string frame;
  std::optional<int> context_id;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.session_id.empty()) {
      return {std::nullopt, "window not found: " + std::string(label)};
    }
    session = it->second.session_id;
    frame = it->second.target_id;
    context_id = it->second.host_world;
  }
  devtools::Connection& cdp = browser_->connection();
  if (!context_id) {
    // One world per document, made on first use and dropped with the document.
    const auto world =
        cdp.try_call("Page.createIsolatedWorld", {{"frameId", frame}, {"worldName", "quorvalent-host"}}, session);
    if (!world) return world;
    context_id = world.result->value("executionContextId", 0);
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.host_world = context_id;
  }
  auto answer = cdp.try_call("Runtime.evaluate",
                             {{"expression", std::string(expression)},
                              {"contextId", *context_id},
                              {"awaitPromise", true},
                              {"returnByValue", true},
                              {"userGesture", true}},
                             session);
  if (!answer) return answer;
  if (const auto details = answer.result->find("exceptionDetails"); details != answer.result->end()) {
    const Json exception = details->value("exception", Json::object());
    std::string text = exception.value("description", details->value("text", std::string("exception")));
    // The first line names the failure; the rest is the stack.
    if (const auto newline = text.find('\n'); newline != std::string::npos) text.resize(newline);
    return {std::nullopt, text};
  }
  return {answer.result->value("result", Json::object()).value("value", Json(nullptr)), {}};
}

std::optional<std::string> ChromiumHost::window_page_title(std::string_view label) {
  const auto answer = call_for_window(label, Via::target, "Target.getTargetInfo");
  if (!answer) return window_title(label);
  return answer.result->value("targetInfo", Json::object()).value("title", std::string());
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

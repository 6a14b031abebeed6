// Calls from the pages through the binding, their answers, and the
// messages the bridge script sends about its window (ready, resized).
#include <algorithm>
#include <cmath>

#include "chromium_host/bridge_script.h"
#include "chromium_host/builtin_commands.h"
#include "chromium_host/chromium_host.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/repeated_keys.h"
#include "json/write.h"
#include "logging/log.h"
#include "runtime/main_thread.h"

namespace qv {
namespace {

// With a page hook, what the hook's pages hand to this name goes to the log.
constexpr std::string_view kTestReportCommand = "__test_report__";

}  // namespace

void ChromiumHost::on_binding_called(const std::string& session_id, const Json& params) {
  if (params.value("name", std::string()) != kBindingName) return;
  const int context_id = params.value("executionContextId", 0);
  std::string label;
  bool local = false;
  std::string origin;
  {
    std::lock_guard lock(mutex_);
    const auto it = label_by_session_.find(session_id);
    if (it == label_by_session_.end()) return;
    label = it->second;
    const Window& window = windows_.at(label);
    local = window.app_contexts.contains(context_id);
    if (auto other = window.other_contexts.find(context_id); other != window.other_contexts.end()) {
      origin = other->second;
    }
  }
  json::Document document;
  try {
    document = json::parse_document(params.value("payload", std::string()));
  } catch (const std::exception&) {
    return;
  }
  Json& message = document.value;
  if (!message.is_object()) return;
  if (message.contains("host")) {
    if (local) on_main([this, label, message] { on_host_message(label, message); });
    return;
  }
  const auto id = message.find("id");
  const auto name = message.find("cmd");
  if (id == message.end() || !id->is_number_unsigned() || name == message.end() || !name->is_string()) return;
  // A call whose own members repeat is as malformed as one without them: it
  // is unclear which call, or which arguments, were meant.
  if (json::repeated_member(document.duplicates, {"id", "cmd", "args"}) != nullptr) return;
  const std::uint64_t call_id = id->get<std::uint64_t>();
  std::string command = name->get<std::string>();
  Json args = message.value("args", Json::object());
  std::vector<json::DuplicateKey> duplicates = json::duplicates_within(document.duplicates, "args");

  // A command may answer from any thread, after the host has gone.
  auto resolve = [this, lifeline = lifeline_, session_id, context_id, call_id](bool ok, Json value) {
    std::shared_lock lock(lifeline->mutex);
    if (!lifeline->ended) answer_call(session_id, context_id, call_id, ok, value);
  };
  if (options_.page_hook_script && local && command == kTestReportCommand) {
    log::info(log::kHost, "relatório do teste da página", {{"window_label", label}, {"report", json::write_compact(args)}});
    resolve(true, nullptr);
    return;
  }
  const context::GateDecision decision = context::gate_call(*context_->runtime_authority, command, label, label,
                                                            context::CallOrigin{local, origin});
  switch (decision.route) {
    case context::GateDecision::Route::Refused:
      resolve(false, Json(decision.refusal));
      return;
    case context::GateDecision::Route::ChannelFetch:
      resolve(false, Json(context::not_found_text(command)));
      return;
    case context::GateDecision::Route::BuiltIn:
      on_main([this, decision, label, args = std::move(args), resolve, command]() mutable {
        builtins_->handle(decision, command, label, std::move(args), resolve);
      });
      return;
    case context::GateDecision::Route::Application:
      on_main([this, command = std::move(command), args = std::move(args), duplicates = std::move(duplicates), label,
                   resolve]() mutable {
        if (!invoke_handler_ || !invoke_handler_(command, std::move(args), std::move(duplicates), label, resolve)) {
          resolve(false, Json(context::not_found_text(command)));
        }
      });
      return;
  }
}

void ChromiumHost::answer_call(const std::string& session_id, int context_id, std::uint64_t id, bool ok,
                               const Json& value) {
  if (!browser_) return;
  std::string expression = settle_expression(id, ok, value);
  Json params = {{"expression", std::move(expression)}};
  if (context_id != 0) params["contextId"] = context_id;
  browser_->connection().send("Runtime.evaluate", std::move(params), session_id);
}

void ChromiumHost::on_host_message(const std::string& label, const Json& message) {
  const std::string kind = message.value("host", std::string());
  const double width = message.value("width", 0.0);
  const double height = message.value("height", 0.0);
  const double scale = message.value("scale", 1.0) > 0 ? message.value("scale", 1.0) : 1.0;
  std::optional<double> min_width, min_height;
  bool centre = false;
  std::string reset_history_of;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& window = it->second;
    window.scale = scale;
    window.inner = std::pair{width, height};
    min_width = window.spec.min_width;
    min_height = window.spec.min_height;
    if (kind == "ready" && window.spec.center && !window.positioned && !window.centred) {
      window.centred = true;
      centre = true;
    }
    if (kind == "ready" && !window.history_reset) {
      window.history_reset = true;
      reset_history_of = window.session_id;
    }
  }
  if (kind == "ready") log::info(log::kHost, "janela pronta", {{"window_label", label}});
  // The window's entries before the application's first page are the
  // browser's start-up address or the blank page a later window opens on:
  // going back (a key or a mouse's back button) must not lead there.
  if (!reset_history_of.empty() && browser_) {
    browser_->connection().send("Page.resetNavigationHistory", Json::object(), reset_history_of);
  }
  if (kind == "resize" && window_handler_) {
    WindowEvent event{WindowEvent::Kind::Resized};
    event.width = static_cast<std::uint32_t>(std::lround(width * scale));
    event.height = static_cast<std::uint32_t>(std::lround(height * scale));
    window_handler_(label, event);
  }
  const double grow_width = min_width && width > 0 && width < *min_width ? *min_width - width : 0;
  const double grow_height = min_height && height > 0 && height < *min_height ? *min_height - height : 0;
  if (!centre && grow_width == 0 && grow_height == 0) return;
  const auto bounds = window_bounds(label);
  if (!bounds || bounds->state != "normal") return;
  Json frame = {{"width", bounds->width + static_cast<int>(std::ceil(grow_width))},
                {"height", bounds->height + static_cast<int>(std::ceil(grow_height))}};
  if (centre) {
    const Json screen = message.value("screen", Json::object());
    const int screen_width = screen.value("width", 0);
    const int screen_height = screen.value("height", 0);
    if (screen_width > 0 && screen_height > 0) {
      frame["left"] = screen.value("left", 0) + std::max(0, (screen_width - frame["width"].get<int>()) / 2);
      frame["top"] = screen.value("top", 0) + std::max(0, (screen_height - frame["height"].get<int>()) / 2);
    }
  }
  // A frame the browser refuses stays as it is.
  call_for_window(label, Via::window, "Browser.setWindowBounds", {{"bounds", std::move(frame)}});
}

}  // namespace qv

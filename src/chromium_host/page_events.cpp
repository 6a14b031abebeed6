// Events to pages: script evaluated in each window's page.
#include "chromium_host/bridge_script.h"
#include "chromium_host/chromium_host.h"
#include "json/write.h"

namespace qv {

void ChromiumHost::evaluate_in(const std::string& session_id, std::string expression) {
  if (!browser_) return;
  browser_->connection().send("Runtime.evaluate", {{"expression", std::move(expression)}}, session_id);
}

bool ChromiumHost::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  const auto session = session_of(window_label);
  if (!session) return false;
  evaluate_in(*session, emit_expression(json::write_compact(Json(event)), json::write_compact(payload)));
  return true;
}

bool ChromiumHost::emit_all(std::string_view event, const Json& payload) {
  return emit_all_encoded(event, json::write_compact(payload));
}

bool ChromiumHost::emit_all_encoded(std::string_view event, std::string_view payload_json) {
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, window] : windows_) {
      if (!window.session_id.empty()) sessions.push_back(window.session_id);
    }
  }
  const std::string expression = emit_expression(json::write_compact(Json(event)), payload_json);
  for (const std::string& session : sessions) evaluate_in(session, expression);
  return true;
}

}  // namespace qv

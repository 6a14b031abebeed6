// The pages of a real window host as the tests of this folder see them:
// values evaluated in a window's page, and the wait until a window shows the
// application's page with its bridge.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "chromium_host/chromium_host.h"
#include "json/write.h"

namespace qv::test {

inline WindowSpec window_spec(std::string label, std::string title, double width, double height) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.title = std::move(title);
  spec.url = "index.html";
  spec.width = width;
  spec.height = height;
  return spec;
}

// Evaluates in the page's own world (as the page's scripts run), awaiting a
// promise; null when the window or the expression fails.
inline Json page_value(ChromiumHost& host, std::string_view label, const std::string& expression) {
  const auto session = host.window_session(label);
  if (!session) return nullptr;
  const auto answer = host.devtools().try_call(
      "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, *session);
  if (!answer || answer.result->contains("exceptionDetails")) return nullptr;
  return (*answer.result)["result"].value("value", Json(nullptr));
}

// A built-in command as the page calls it: {"ok": value} or {"error": text}.
inline Json page_invoke(ChromiumHost& host, std::string_view label, std::string_view command,
                        const Json& args = Json::object()) {
  return page_value(host, label,
                    "window.__QUORVALENT__.invoke(" + json::write_compact(Json(std::string(command))) + ", " +
                        json::write_compact(args) + ").then((ok) => ({ ok }), (error) => ({ error }))");
}

// Waits until the window shows the application's page, loaded, with its
// bridge. The main loop must run on another thread meanwhile.
inline bool wait_for_app_page(ChromiumHost& host, std::string_view label,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json page =
        page_value(host, label, "location.href + ' ' + document.readyState + ' ' + typeof window.__QUORVALENT__");
    if (page.is_string() && page.get<std::string>() == "http://quorvalent.localhost/index.html complete object") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qv::test

#include "commands/app/navigation_guard.h"

#include <thread>

#include "json/json.h"
#include "logging/log.h"
#include "runtime/main_thread.h"
#include "runtime/named_thread.h"

namespace qv {
namespace {

bool scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
};

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!scheme_char(c, i == 0)) return std::nullopt;
    parts.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    rest = rest.substr(0, rest.find_first_of("/?#\\"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
    std::string host(rest);
    for (char& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!host.empty()) parts.host = std::move(host);
  }
  return parts;
}

}  // namespace

NavigationVerdict judge_navigation(std::string_view url) {
  if (url == "about:blank") return NavigationVerdict::Allow;
  const auto parts = split_url(url);
  if (!parts) return NavigationVerdict::Deny;
  if (parts->scheme == "blob" || parts->scheme == "customprotocol" || parts->scheme == "asset") {
    return NavigationVerdict::Allow;
  }
  if (parts->host && *parts->host == kAppPseudoHost) return NavigationVerdict::Allow;
  if (parts->scheme == "http" || parts->scheme == "https") return NavigationVerdict::Forward;
  return NavigationVerdict::Deny;
}

bool guard_navigation(App& app, const std::string& label, const std::string& url) {
  switch (judge_navigation(url)) {
    case NavigationVerdict::Allow:
      return true;
    case NavigationVerdict::Forward:
      try {
        start_detached_thread("open-external", [&app, label, url] { forward_external_navigation(app, label, url); });
      } catch (const std::system_error&) {
        // No thread: the navigation stays cancelled all the same.
      }
      return false;
    case NavigationVerdict::Deny:
      return false;
  }
  return false;
}

void forward_external_navigation(App& app, std::string label, std::string url) {
  run_on_main([&app, label = std::move(label), url = std::move(url)] {
    if (!app.host().window_exists(label)) return;
    if (!app.emit_all("browser://open-request", Json(url))) {
      log::warn(log::kLib, "nao foi possivel encaminhar a navegacao externa", {{"error", "emissão recusada"}});
    }
  });
}

}  // namespace qv

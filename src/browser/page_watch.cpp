#include "browser/page_watch.h"

#include <charconv>
#include <cmath>

namespace qv::browser {

std::string_view page_watch_script() {
  // Frames have titles and sizes of their own that are not the page's.
  static constexpr std::string_view kScript = R"JS((function () {
  if (window.top !== window) return;
  var title = globalThis.__quorvalentTitleChanged;
  var viewport = globalThis.__quorvalentViewportChanged;
  if (typeof title !== "function" || typeof viewport !== "function") return;
  var lastTitle = null;
  function checkTitle() {
    var now = String(document.title).slice(0, 4096);
    if (now === lastTitle) return;
    lastTitle = now;
    title(now);
  }
  var lastSize = "";
  function checkSize() {
    var now = window.innerWidth + " " + window.innerHeight;
    if (now === lastSize) return;
    lastSize = now;
    viewport(now);
  }
  new MutationObserver(checkTitle).observe(document, {subtree: true, childList: true, characterData: true});
  document.addEventListener("DOMContentLoaded", checkTitle);
  window.addEventListener("resize", checkSize);
  checkTitle();
  checkSize();
})();)JS";
  return kScript;
}

std::optional<std::pair<double, double>> parse_viewport_report(std::string_view payload) {
  const std::size_t space = payload.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view text) -> std::optional<double> {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
  };
  const auto width = number(payload.substr(0, space));
  const auto height = number(payload.substr(space + 1));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

}  // namespace qv::browser

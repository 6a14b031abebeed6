#include "browser/title_watch.h"

namespace qv::browser {

std::string_view title_watch_script() {
  // Frames have titles of their own that are not the page's.
  static constexpr std::string_view kScript = R"JS((function () {
  if (window.top !== window) return;
  var report = globalThis.__quorvalentTitleChanged;
  if (typeof report !== "function") return;
  var last = null;
  function check() {
    var title = String(document.title).slice(0, 4096);
    if (title === last) return;
    last = title;
    report(title);
  }
  new MutationObserver(check).observe(document, {subtree: true, childList: true, characterData: true});
  document.addEventListener("DOMContentLoaded", check);
  check();
})();)JS";
  return kScript;
}

}  // namespace qv::browser

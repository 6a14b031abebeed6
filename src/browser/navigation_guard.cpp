#include "browser/navigation_guard.h"

namespace qv::browser {

std::string_view navigation_guard_script() {
  // javascript: addresses run in the page and go nowhere, so links made of
  // them keep working. A navigation the browser itself starts (history
  // traversal, the workbench's own Page.navigate) cannot be cancelled and
  // needs no check here.
  static constexpr std::string_view kScript = R"JS((function () {
  if (typeof navigation === "undefined") return;
  var top = window.top === window;
  navigation.addEventListener("navigate", function (event) {
    var url = event.destination.url;
    var colon = url.indexOf(":");
    var scheme = colon < 0 ? "" : url.slice(0, colon).toLowerCase();
    var allowed = scheme === "http" || scheme === "https" || scheme === "javascript" ||
      (top ? url === "about:blank" || url.indexOf("about:blank#") === 0
           : scheme === "about" || scheme === "blob" || scheme === "data");
    if (!allowed && event.cancelable) event.preventDefault();
  });
})();)JS";
  return kScript;
}

}  // namespace qv::browser

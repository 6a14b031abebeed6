#include "browser/loading_overlay.h"

namespace qv::browser {

std::string_view loading_overlay_script() {
  // Frames other than the top one get nothing; the page cannot replace or
  // redefine the controller, and a page that swaps its body gets the notice
  // back from the observer while it is shown.
  static constexpr std::string_view kScript = R"JS((function () {
  if (window.top !== window) return;
  var ID = "__quorvalent-browser-loading";
  var startedAt = performance.now();
  var timer = null;
  var visible = true;
  var observer = null;
  function seconds() {
    return Math.max(0, Math.floor((performance.now() - startedAt) / 1000)) + " s";
  }
  function create() {
    var existing = document.getElementById(ID);
    if (existing) return existing;
    var parent = document.body || document.documentElement;
    if (!parent) return null;
    var box = document.createElement("div");
    box.id = ID;
    box.setAttribute("role", "status");
    box.setAttribute("aria-live", "polite");
    box.setAttribute("data-quorvalent-loading", "true");
    box.style.cssText = "position:fixed;top:14px;left:50%;transform:translateX(-50%);z-index:2147483647;" +
      "display:flex;align-items:center;gap:9px;min-height:34px;padding:0 13px;" +
      "border:1px solid rgba(250, 193, 45, 0.72);border-radius:9px;background:rgba(17, 17, 19, 0.94);" +
      "color:#f4f4f5;box-shadow:0 8px 28px rgba(0, 0, 0, 0.38);" +
      "font:600 12px/1.2 system-ui, -apple-system, Segoe UI, sans-serif;pointer-events:none;opacity:1;" +
      "transition:opacity 120ms ease";
    var spinner = document.createElement("span");
    spinner.setAttribute("data-spinner", "");
    spinner.style.cssText = "width:14px;height:14px;box-sizing:border-box;border:2px solid #52525b;" +
      "border-top-color:#fac12d;border-radius:999px;animation:quorvalent-browser-spin 720ms linear infinite";
    var label = document.createElement("span");
    label.textContent = "Carregando pagina...";
    var count = document.createElement("span");
    count.setAttribute("data-seconds", "");
    count.textContent = "0 s";
    box.appendChild(spinner);
    box.appendChild(label);
    box.appendChild(count);
    parent.appendChild(box);
    var style = document.createElement("style");
    style.textContent = "@keyframes quorvalent-browser-spin{to{transform:rotate(360deg)}}";
    (document.head || document.documentElement).appendChild(style);
    return box;
  }
  function update() {
    var box = document.getElementById(ID);
    var count = box && box.querySelector("[data-seconds]");
    if (count) count.textContent = seconds();
  }
  function observe() {
    if (observer || typeof MutationObserver !== "function") return;
    observer = new MutationObserver(function () {
      if (visible && !document.getElementById(ID)) {
        if (create()) update();
      }
    });
    observer.observe(document, { childList: true, subtree: true });
  }
  function show() {
    visible = true;
    observe();
    var box = create();
    startedAt = performance.now();
    if (box) {
      box.style.display = "flex";
      box.style.opacity = "1";
      box.setAttribute("data-quorvalent-loading", "true");
    }
    update();
    if (timer !== null) clearInterval(timer);
    timer = setInterval(function () {
      if (!visible) return;
      if (!document.getElementById(ID)) create();
      update();
    }, 250);
  }
  function hide() {
    visible = false;
    if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
    var box = document.getElementById(ID);
    if (!box) return;
    box.style.opacity = "0";
    box.setAttribute("data-quorvalent-loading", "false");
    setTimeout(function () {
      if (box.getAttribute("data-quorvalent-loading") === "false") box.style.display = "none";
    }, 140);
  }
  Object.defineProperty(window, "__quorvalentBrowserLoading", {
    value: Object.freeze({ show: show, hide: hide }),
    configurable: false,
    writable: false,
    enumerable: false
  });
  show();
  window.addEventListener("beforeunload", show, true);
  document.addEventListener("submit", show, true);
  window.addEventListener("load", function () {
    requestAnimationFrame(hide);
  }, { once: true });
})();)JS";
  return kScript;
}

}  // namespace qv::browser

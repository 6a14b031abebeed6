#include "chromium_host/bridge_script.h"

#include <cstdint>

#include "json/json.h"
#include "json/write.h"

namespace qv {
namespace {

// The page's side. The binding is taken out of the page's reach; only the
// bridge object remains. Each message is one JSON text.
constexpr std::string_view kBridge = R"JS((() => {
  if (window.top !== window || location.origin !== __ORIGIN__) return;
  // The host installs the binding as the page's context starts, which may be
  // a moment after this script: messages wait for it.
  let binding = null;
  const waiting = [];
  const take = () => {
    if (binding) return binding;
    const found = window[__BINDING__];
    if (typeof found !== "function") return null;
    binding = found;
    try { delete window[__BINDING__]; } catch (e) {}
    return binding;
  };
  const flush = () => {
    if (!take()) { setTimeout(flush, 1); return; }
    while (waiting.length) binding(waiting.shift());
  };
  const post = (message) => {
    const text = JSON.stringify(message);
    if (take() && waiting.length === 0) { binding(text); return; }
    waiting.push(text);
    if (waiting.length === 1) setTimeout(flush, 0);
  };
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const call = (name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    post({ id, cmd: name, args: args === undefined ? {} : args });
  });
  // Listeners registered through the event group itself: the handler is the
  // id of a callback the page keeps as window["_" + id], called with
  // { event, id, payload } for each event that reaches this window until the
  // host's event id is unlistened.
  const registered = new Map();
  const invoke = (name, args) => {
    const command = String(name);
    const answer = call(command, args);
    if (command === "plugin:event|listen" && args && typeof args === "object") {
      const event = String(args.event);
      const handler = args.handler;
      return answer.then((id) => { registered.set(id, { event, handler }); return id; });
    }
    if (command === "plugin:event|unlisten" && args && typeof args === "object") {
      const id = args.eventId;
      return answer.then((value) => { registered.delete(id); return value; });
    }
    return answer;
  };
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => { const set = listeners.get(name); if (set) set.delete(handler); };
  };
  const settle = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (set) {
      for (const handler of Array.from(set)) {
        try { handler(payload); } catch (error) { console.error(error); }
      }
    }
    for (const [id, listener] of Array.from(registered)) {
      if (listener.event !== event) continue;
      const callback = window["_" + listener.handler];
      if (typeof callback !== "function") continue;
      try { callback({ event, id, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, "__QUORVALENT__", {
    value: Object.freeze({ invoke, listen, __settle: settle, __emit: emit }),
    configurable: false, enumerable: false, writable: false,
  });
  const title = __TITLE__;
  const keepTitle = () => { if (document.title !== title) document.title = title; };
  const report = (kind) => post({ host: kind, width: window.innerWidth, height: window.innerHeight,
    scale: window.devicePixelRatio || 1, screen: { left: screen.availLeft || 0, top: screen.availTop || 0,
    width: screen.availWidth || 0, height: screen.availHeight || 0 } });
  const start = () => {
    keepTitle();
    const head = document.head || document.documentElement;
    new MutationObserver(keepTitle).observe(head, { subtree: true, childList: true, characterData: true });
    report("ready");
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
  else start();
  window.addEventListener("resize", () => report("resize"));
  // The web inspector is switched off for application windows.
  window.addEventListener("keydown", (event) => {
    const key = event.key;
    const inspector = key === "F12" || (event.ctrlKey && event.shiftKey && ["I", "J", "C", "i", "j", "c"].includes(key));
    if (inspector) { event.preventDefault(); event.stopImmediatePropagation(); }
  }, true);
})();)JS";

constexpr std::string_view kAcceleratorBlock = R"JS((() => {
  if (window.__quorvalentKeysBlocked) return;
  Object.defineProperty(window, "__quorvalentKeysBlocked", { value: true });
  window.addEventListener("keydown", (event) => {
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    const ctrl = event.ctrlKey || event.metaKey;
    const blocked = key === "F5" || key === "F3" || key === "F7" || key === "BrowserBack" || key === "BrowserForward" ||
      (event.altKey && (key === "ArrowLeft" || key === "ArrowRight")) ||
      (ctrl && ["r", "f", "g", "p", "s", "u", "+", "-", "=", "0"].includes(key));
    if (blocked) event.preventDefault();
  }, true);
})();)JS";

std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

}  // namespace

std::string bridge_script(std::string_view origin, std::string_view title) {
  std::string script(kBridge);
  script = replaced(std::move(script), "__ORIGIN__", json::write_compact(Json(origin)));
  script = replaced(std::move(script), "__BINDING__", json::write_compact(Json(kBindingName)));
  script = replaced(std::move(script), "__TITLE__", json::write_compact(Json(title)));
  return script;
}

std::string accelerator_block_script() { return std::string(kAcceleratorBlock); }

std::string settle_expression(std::uint64_t id, bool ok, const Json& value) {
  std::string expression =
      fmt::format("window.__QUORVALENT__ && window.__QUORVALENT__.__settle({}, {}, ", id, ok ? "true" : "false");
  // The room reserved holds the closing parenthesis too.
  json::append_compact_sized(expression, value);
  expression += ')';
  return expression;
}

std::string emit_expression(std::string_view event_json, std::string_view payload_json) {
  return fmt::format("window.__QUORVALENT__ && window.__QUORVALENT__.__emit({}, {})", event_json, payload_json);
}

}  // namespace qv

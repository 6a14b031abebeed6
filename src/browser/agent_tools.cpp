#include "browser/agent_tools.h"

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/address_text.h"
#include "browser/capture_json.h"
#include "browser/engine.h"
#include "errors/error_mapping.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "runtime/waits.h"
#include "text/utf8.h"

namespace qv {
namespace {

using namespace std::string_view_literals;

struct BrowserTarget {
  std::string window;
  std::string session_id;
};

BrowserTarget target_of(const AgentToolScope& policy) {
  auto [window, session] = check_browser_control_allowed(policy);
  return {std::move(window), std::move(session)};
}

browser::BrowserEngine& engine_of(browser::BrowserEngine* engine) {
  if (!engine) throw not_found_error("sessão do navegador");
  return *engine;
}

struct BrowserCall {
  browser::BrowserEngine& engine;
  const AgentToolScope& policy;
  const Json& arguments;
  BrowserTarget target;

  // One DevTools method on the bound session, under a fresh grant check.
  Json cdp(const std::string& method, Json params) const {
    const BrowserTarget checked = target_of(policy);
    return engine.run_cdp_command(checked.window, checked.session_id, method, std::move(params));
  }
};

constexpr std::array kInspectableRoles = {
    "img"sv,      "tab"sv,      "main"sv,     "form"sv,       "link"sv,        "alert"sv,
    "radio"sv,    "banner"sv,   "button"sv,   "dialog"sv,     "heading"sv,     "textbox"sv,
    "checkbox"sv, "combobox"sv, "menuitem"sv, "navigation"sv, "contentinfo"sv, "complementary"sv,
};

bool inspectable(std::string_view role) {
  for (std::string_view candidate : kInspectableRoles) {
    if (candidate == role) return true;
  }
  return false;
}

Json node_id_or_null(const Json& node) {
  const auto found = node.find("backendDOMNodeId");
  if (found == node.end()) return nullptr;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::int64_t>();
  return nullptr;
}

Json inspect(const BrowserCall& call) {
  const BrowserTarget target = call.target;
  const browser::BrowserDiagnosticsCapture capture =
      call.engine.run_operation([target](browser::BrowserSessionTable& table) {
        return table.build_browser_diagnostics(target.session_id, target.window);
      });
  const Json tree = call.cdp("Accessibility.getFullAXTree", Json::object());

  Json nodes = Json::array();
  const auto members = tree.is_object() ? tree.find("nodes") : tree.end();
  if (tree.is_object() && members != tree.end() && members->is_array()) {
    for (const Json& element : *members) {
      if (nodes.size() >= kBrowserInspectNodeLimit) break;
      if (!element.is_object()) continue;
      if (const auto ignored = element.find("ignored"); ignored != element.end() && *ignored == true) continue;
      const Json* role = nullptr;
      try {
        role = &element.at(Json::json_pointer("/role/value"));
      } catch (const std::exception&) {
        continue;
      }
      if (!role->is_string() || !inspectable(role->get_ref<const std::string&>())) continue;
      std::string name;
      try {
        const Json& value = element.at(Json::json_pointer("/name/value"));
        if (value.is_string()) name = value.get<std::string>();
      } catch (const std::exception&) {
      }
      Json node = Json::object();
      node["backendDomNodeId"] = node_id_or_null(element);
      node["name"] = browser::strip_control_chars(name, kBrowserInspectNameLimit);
      node["role"] = *role;
      nodes.push_back(std::move(node));
    }
  }
  Json console = Json::array();
  for (const auto& entry : recent_console_problems(capture.console, kBrowserInspectEntryLimit)) {
    console.push_back(json::Codec<browser::BrowserConsoleEntry>::encode(entry));
  }
  Json failed = Json::array();
  for (const auto& entry : recent_failed_requests(capture.network, kBrowserInspectEntryLimit)) {
    failed.push_back(json::Codec<browser::BrowserNetworkEntry>::encode(entry));
  }
  const bool truncated = capture.truncated || nodes.size() == kBrowserInspectNodeLimit;
  Json result = Json::object();
  result["accessibleNodes"] = std::move(nodes);
  result["consoleProblems"] = std::move(console);
  result["failedRequests"] = std::move(failed);
  result["page"] = json::Codec<browser::BrowserPageState>::encode(capture.page);
  result["redactions"] = capture.redactions;
  result["session"] = json::Codec<browser::BrowserSession>::encode(capture.session);
  result["truncated"] = truncated;
  return result;
}

Json navigate(const BrowserCall& call) {
  const std::string url = require_codex_string_field(call.arguments, "url");
  const std::string shown = browser::redact_url_query(url);
  const BrowserTarget target = call.target;
  call.engine.run_operation([target, url](browser::BrowserSessionTable& table) {
    table.navigate_browser_session(target.session_id, target.window, url);
  });
  Json result = Json::object();
  result["navigating"] = true;
  result["url"] = shown;
  return result;
}

enum class HistoryStep { Back, Forward, Reload };

Json history_step(const BrowserCall& call, HistoryStep step) {
  const BrowserTarget target = call.target;
  call.engine.run_operation([target, step](browser::BrowserSessionTable& table) {
    const auto webview = table.session_webview(target.session_id, target.window);
    switch (step) {
      case HistoryStep::Back:
        webview->go_back();
        break;
      case HistoryStep::Forward:
        webview->go_forward();
        break;
      case HistoryStep::Reload:
        webview->reload();
        break;
    }
  });
  Json result = Json::object();
  result["accepted"] = true;
  return result;
}

Json node_params(std::uint64_t node_id) {
  Json params = Json::object();
  params["backendNodeId"] = node_id;
  return params;
}

std::uint64_t node_id_argument(const Json& arguments) {
  const auto found = arguments.is_object() ? arguments.find("backendDomNodeId") : arguments.end();
  return require_backend_dom_node_id(arguments.is_object() && found != arguments.end() ? &*found : nullptr);
}

Json mouse_event(std::string_view type, double x, double y, std::string_view button, int clicks) {
  Json params = Json::object();
  params["type"] = type;
  params["x"] = std::isfinite(x) ? Json(x) : Json(nullptr);
  params["y"] = std::isfinite(y) ? Json(y) : Json(nullptr);
  params["button"] = button;
  params["clickCount"] = clicks;
  return params;
}

Json click(const BrowserCall& call) {
  const std::uint64_t node_id = node_id_argument(call.arguments);
  (void)call.cdp("DOM.scrollIntoViewIfNeeded", node_params(node_id));
  const Json box = call.cdp("DOM.getBoxModel", node_params(node_id));
  const Json* content = nullptr;
  try {
    content = &box.at(Json::json_pointer("/model/content"));
  } catch (const std::exception&) {
  }
  if (!content || !content->is_array()) throw validation_error("O elemento não está visível para clique.");
  std::vector<double> numbers;
  for (const Json& value : *content) {
    if (value.is_number()) numbers.push_back(value.get<double>());
  }
  if (numbers.size() < 8) throw validation_error("O elemento não possui uma área clicável.");
  const double x = (numbers[0] + numbers[2] + numbers[4] + numbers[6]) * 0.25;
  const double y = (numbers[1] + numbers[3] + numbers[5] + numbers[7]) * 0.25;
  (void)call.cdp("Input.dispatchMouseEvent", mouse_event("mouseMoved", x, y, "none", 0));
  (void)call.cdp("Input.dispatchMouseEvent", mouse_event("mousePressed", x, y, "left", 1));
  (void)call.cdp("Input.dispatchMouseEvent", mouse_event("mouseReleased", x, y, "left", 1));
  Json result = Json::object();
  result["backendDomNodeId"] = node_id;
  result["clicked"] = true;
  return result;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Whether the described node is a password field. The type value is
// compared without regard to letter case, as the page itself reads it.
bool is_password_field(const Json& described) {
  const Json* attributes = nullptr;
  try {
    attributes = &described.at(Json::json_pointer("/node/attributes"));
  } catch (const std::exception&) {
    return false;
  }
  if (!attributes->is_array()) return false;
  for (std::size_t i = 0; i + 1 < attributes->size(); i += 2) {
    const Json& name = (*attributes)[i];
    const Json& value = (*attributes)[i + 1];
    if (name.is_string() && value.is_string() && ascii_lower(name.get<std::string>()) == "type" &&
        ascii_lower(value.get<std::string>()) == "password") {
      return true;
    }
  }
  return false;
}

constexpr std::string_view kPasswordRefusal = "O Codex não pode preencher campos de senha.";
constexpr std::string_view kFocusWorld = "quorvalent-agent-input";
constexpr std::string_view kFocusObjects = "quorvalent-agent-focus";

// From a document or a shadow root, the element that has the focus, through
// open shadow roots and the documents of same-origin frames. Run in a world
// of its own, so that nothing the page redefines can answer for it.
constexpr std::string_view kDeepActiveElement = R"(function () {
  let element = this.activeElement;
  for (let depth = 0; element && depth < 64; ++depth) {
    if (element.shadowRoot && element.shadowRoot.activeElement) {
      element = element.shadowRoot.activeElement;
      continue;
    }
    let inner = null;
    if (element.localName === 'iframe' || element.localName === 'frame') {
      try { inner = element.contentDocument; } catch (e) { inner = null; }
    }
    if (inner && inner.activeElement) {
      element = inner.activeElement;
      continue;
    }
    break;
  }
  return element;
})";

const Json* pointer_or_null(const Json& value, const char* pointer) {
  try {
    return &value.at(Json::json_pointer(pointer));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Armed on the element being typed into, in the tool's own world, where
// nothing the page redefines can answer for it. Every frame of the page it
// can reach gets capture listeners ahead of the page's own elements: an
// edit ("beforeinput", and the older "textInput") that would land anywhere
// but the element, or while the focus is anywhere else, or while the
// element is a password field, is cancelled before it happens, and an edit
// seen landing elsewhere all the same is counted. The check runs at the
// moment of each edit, so a page that moves the focus between two DevTools
// calls gains nothing.
//
// A page may also turn the element itself into a password field while the
// edit is on its way: from a listener of its own on the element, which
// runs after the capture listeners, or from one on the window registered
// ahead of them that keeps the event from them. The element's type
// attribute is watched: the watcher runs as soon as the listener that
// changed it returns, still ahead of the edit, and cancels the edit under
// way; when the page kept that event from the guard, it takes the focus
// off the element, so that the text has nowhere to land.
constexpr std::string_view kArmGuard = R"(function (limit) {
  const target = this;
  const state = { armed: true, cancelled: 0, stray: 0, landed: 0, password: false };
  // The "type" attribute matched without regard to ASCII letter case, as the
  // browser itself reads it (and the tool before it arms the guard).
  const lowerAscii = (text) => text.replace(/[A-Z]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 32));
  const isPassword = () => {
    try {
      const type = target.getAttribute('type');
      return typeof type === 'string' && lowerAscii(type) === 'password';
    } catch (e) {
      return true;
    }
  };
  let current = null;
  const isShadowRoot = (node) => node && node.nodeType === 11 && !!node.host;
  const outermost = () => {
    let node = target;
    for (let depth = 0; depth < 64; ++depth) {
      const root = node.getRootNode();
      if (!isShadowRoot(root)) break;
      node = root.host;
    }
    return node;
  };
  const holds = () => {
    let node = target;
    for (let depth = 0; depth < 64; ++depth) {
      const root = node.getRootNode();
      if (!root || root.activeElement !== node) return false;
      if (isShadowRoot(root)) {
        node = root.host;
        continue;
      }
      if (!root.defaultView) return false;
      let frame = null;
      try { frame = root.defaultView.frameElement; } catch (e) { return false; }
      if (!frame) return true;
      node = frame;
    }
    return false;
  };
  const home = target.ownerDocument.defaultView;
  const host = outermost();
  const atTarget = (event) => event.currentTarget === home && event.target === host && holds();
  const cancel = (event) => {
    if (!state.armed) return;
    current = event;
    if (isPassword()) {
      state.password = true;
    } else if (atTarget(event)) {
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    state.cancelled += 1;
  };
  const seen = (event) => {
    if (!state.armed) return;
    if (!atTarget(event)) {
      state.stray += 1;
    } else if (isPassword()) {
      state.password = true;
    } else if (typeof event.inputType === 'string' && event.inputType.startsWith('insert')) {
      state.landed += 1;
    }
  };
  const watcher = new MutationObserver(() => {
    if (!state.armed || !isPassword()) return;
    state.password = true;
    if (current && current.eventPhase !== 0 && current.cancelable) {
      current.preventDefault();
      state.cancelled += 1;
    } else {
      try { target.blur(); } catch (e) {}
      state.cancelled += 1;
    }
  });
  watcher.observe(target, { attributes: true, attributeFilter: ['type'] });
  const views = [];
  const visit = (view, depth) => {
    let reachable = false;
    try { reachable = !!view.document; } catch (e) { reachable = false; }
    if (!reachable || views.includes(view)) return;
    views.push(view);
    if (depth >= 16) return;
    for (let i = 0; i < view.frames.length; ++i) visit(view.frames[i], depth + 1);
  };
  visit(window, 0);
  if (home) visit(home, 0);
  const listeners = [['beforeinput', cancel], ['textInput', cancel], ['input', seen]];
  for (const view of views) {
    for (const [type, listener] of listeners) view.addEventListener(type, listener, true);
  }
  const disarm = () => {
    if (!state.armed) return;
    state.armed = false;
    watcher.disconnect();
    for (const view of views) {
      for (const [type, listener] of listeners) {
        try { view.removeEventListener(type, listener, true); } catch (e) {}
      }
    }
  };
  setTimeout(disarm, limit);
  // Whether the whole content of the element is selected, as select-all
  // leaves it when it reached the element and not another one.
  const selectedWhole = () => {
    try {
      if (typeof target.selectionStart === 'number' && typeof target.value === 'string') {
        return target.selectionStart === 0 && target.selectionEnd === target.value.length;
      }
      const selection = target.ownerDocument.getSelection();
      if (!selection || selection.rangeCount === 0) return target.textContent === '';
      const range = selection.getRangeAt(0);
      const whole = target.ownerDocument.createRange();
      whole.selectNodeContents(target);
      // Nothing but markup may lie between the selection's ends and the
      // element's (the selection starts inside the first text node).
      const gap = (fromNode, fromOffset, toNode, toOffset) => {
        const between = target.ownerDocument.createRange();
        between.setStart(fromNode, fromOffset);
        between.setEnd(toNode, toOffset);
        return between.toString() === '';
      };
      const startsBefore = range.compareBoundaryPoints(Range.START_TO_START, whole) <= 0 ||
          gap(whole.startContainer, whole.startOffset, range.startContainer, range.startOffset);
      const endsAfter = range.compareBoundaryPoints(Range.END_TO_END, whole) >= 0 ||
          gap(range.endContainer, range.endOffset, whole.endContainer, whole.endOffset);
      return startsBefore && endsAfter;
    } catch (e) {
      return false;
    }
  };
  const check = () =>
      state.armed && holds() && !state.password && !isPassword() && state.cancelled === 0 && state.stray === 0;
  return {
    check,
    checkSelected: () => check() && selectedWhole(),
    finish: () => {
      const password = state.password || isPassword();
      disarm();
      return { cancelled: state.cancelled, stray: state.stray, landed: state.landed, password };
    },
    disarm,
  };
})";

// The element being typed into, checked against the focused element of the
// page and then guarded for as long as the tool types: any edit the page
// steers elsewhere, a password field above all, is refused.
class InputGuard {
 public:
  struct Outcome {
    // An edit was cancelled or landed outside the element, or the element
    // was a password field at some moment of the typing.
    bool diverted;
    bool landed;    // an insertion reached the element
  };

  InputGuard(const BrowserCall& call, std::uint64_t target) : call_(call), target_(target) {
    const Json tree = call_.cdp("Page.getFrameTree", Json::object());
    const Json* frame = pointer_or_null(tree, "/frameTree/frame/id");
    if (!frame || !frame->is_string()) refuse();
    Json world = Json::object();
    world["frameId"] = *frame;
    world["worldName"] = kFocusWorld;
    const Json created = call_.cdp("Page.createIsolatedWorld", std::move(world));
    const Json* context = pointer_or_null(created, "/executionContextId");
    if (!context || !context->is_number_integer()) refuse();
    context_ = context->get<std::int64_t>();
    const std::optional<Json> element = focused_target();
    if (!element) {
      release();
      refuse();
    }
    Json arm = Json::object();
    arm["objectId"] = *element;
    arm["functionDeclaration"] = kArmGuard;
    arm["arguments"] = Json::array({Json{{"value", kBrowserTypingGuardLimit.get().count()}}});
    arm["objectGroup"] = kFocusObjects;
    const Json armed = call_.cdp("Runtime.callFunctionOn", std::move(arm));
    const Json* guard = pointer_or_null(armed, "/result/objectId");
    if (!guard || !guard->is_string()) {
      release();
      refuse();
    }
    guard_ = *guard;
  }

  InputGuard(const InputGuard&) = delete;
  InputGuard& operator=(const InputGuard&) = delete;

  // A call that ends early (a DevTools error, a refusal) leaves the page's
  // input as it found it.
  ~InputGuard() {
    if (!guard_.is_string()) return;
    try {
      (void)invoke("function () { this.disarm(); return true; }");
    } catch (const std::exception&) {
    }
    try {
      release();
    } catch (const std::exception&) {
    }
  }

  // Before each key: the focus is still on the element, it is no password
  // field and nothing was steered away so far; after select-all, also that
  // it selected the element's whole content.
  void require(bool selected = false) const {
    const Json answer =
        invoke(selected ? "function () { return this.checkSelected(); }" : "function () { return this.check(); }");
    const Json* held = pointer_or_null(answer, "/result/value");
    if (!held || *held != true) refuse();
  }

  // Disarms the guard and tells what the edits did.
  Outcome finish() {
    const Json answer = invoke("function () { return this.finish(); }");
    guard_ = Json();
    release();
    const auto count = [&](const char* pointer) {
      const Json* value = pointer_or_null(answer, pointer);
      // An answer that cannot be read counts as the worst case.
      return value && value->is_number_integer() ? value->get<std::int64_t>() : -1;
    };
    const std::int64_t cancelled = count("/result/value/cancelled");
    const std::int64_t stray = count("/result/value/stray");
    const std::int64_t landed = count("/result/value/landed");
    const Json* password = pointer_or_null(answer, "/result/value/password");
    const bool safe_field = password && *password == false;
    return Outcome{.diverted = cancelled != 0 || stray != 0 || !safe_field, .landed = landed > 0};
  }

  [[noreturn]] static void refuse() { throw permission_denied_error(kPasswordRefusal); }

 private:
  Json invoke(std::string_view function) const {
    Json call = Json::object();
    call["objectId"] = guard_;
    call["functionDeclaration"] = function;
    call["returnByValue"] = true;
    return call_.cdp("Runtime.callFunctionOn", std::move(call));
  }

  void release() const {
    Json release = Json::object();
    release["objectGroup"] = kFocusObjects;
    (void)call_.cdp("Runtime.releaseObjectGroup", std::move(release));
  }

  // The focused element of the page when it is the target, as an object of
  // the tool's world.
  std::optional<Json> focused_target() const {
    Json evaluate = Json::object();
    evaluate["expression"] = "document";
    evaluate["contextId"] = context_;
    evaluate["objectGroup"] = kFocusObjects;
    const Json document = call_.cdp("Runtime.evaluate", std::move(evaluate));
    const Json* start = pointer_or_null(document, "/result/objectId");
    Json scope = start ? *start : Json();
    // A closed shadow root hides its focus from scripts, so the walk goes on
    // inside each one that holds the focused element, through the DOM.
    for (int depth = 0; scope.is_string() && depth < 16; ++depth) {
      Json walk = Json::object();
      walk["objectId"] = scope;
      walk["functionDeclaration"] = kDeepActiveElement;
      walk["objectGroup"] = kFocusObjects;
      const Json found = call_.cdp("Runtime.callFunctionOn", std::move(walk));
      const Json* element = pointer_or_null(found, "/result/objectId");
      if (!element || !element->is_string()) return std::nullopt;
      Json describe = Json::object();
      describe["objectId"] = *element;
      describe["depth"] = 1;
      describe["pierce"] = true;
      const Json described = call_.cdp("DOM.describeNode", std::move(describe));
      const Json* node = pointer_or_null(described, "/node");
      if (!node || !node->is_object()) return std::nullopt;
      if (is_password_field(described)) return std::nullopt;
      const Json* closed = closed_shadow_root(*node);
      if (!closed) {
        const Json* id = pointer_or_null(*node, "/backendNodeId");
        if (id && id->is_number_unsigned() && id->get<std::uint64_t>() == target_) return *element;
        return std::nullopt;
      }
      Json resolve = Json::object();
      resolve["backendNodeId"] = *closed;
      resolve["executionContextId"] = context_;
      resolve["objectGroup"] = kFocusObjects;
      const Json resolved = call_.cdp("DOM.resolveNode", std::move(resolve));
      const Json* root = pointer_or_null(resolved, "/object/objectId");
      scope = root ? *root : Json();
    }
    return std::nullopt;
  }

  // The backend id of a closed shadow root of the node, when it has one.
  static const Json* closed_shadow_root(const Json& node) {
    const Json* roots = pointer_or_null(node, "/shadowRoots");
    if (!roots || !roots->is_array()) return nullptr;
    for (const Json& root : *roots) {
      const Json* type = pointer_or_null(root, "/shadowRootType");
      const Json* id = pointer_or_null(root, "/backendNodeId");
      if (type && *type == "closed" && id) return id;
    }
    return nullptr;
  }

  const BrowserCall& call_;
  std::uint64_t target_;
  std::int64_t context_ = 0;
  Json guard_;
};

Json key_event(std::string_view type, std::string_view key, std::string_view code, int virtual_key,
               std::optional<int> modifiers) {
  Json params = Json::object();
  params["type"] = type;
  params["key"] = key;
  params["code"] = code;
  params["windowsVirtualKeyCode"] = virtual_key;
  if (modifiers) params["modifiers"] = *modifiers;
  return params;
}

Json type_text(const BrowserCall& call) {
  const std::uint64_t node_id = node_id_argument(call.arguments);
  const std::string text = require_codex_string_field(call.arguments, "text");
  const std::size_t characters = text::scalar_count(text);
  if (characters > kBrowserTypeTextLimit) throw validation_error("O texto para digitação excede 4.000 caracteres.");
  const auto replace_member = call.arguments.find("replace");
  const bool replace = !(replace_member != call.arguments.end() && *replace_member == false);

  if (is_password_field(call.cdp("DOM.describeNode", node_params(node_id)))) {
    throw permission_denied_error(kPasswordRefusal);
  }
  (void)call.cdp("DOM.focus", node_params(node_id));
  // Keys and text go wherever the focus is, and the page may move it at any
  // moment, so every edit is held to the element from before the first key
  // until the text is in.
  InputGuard guard(call, node_id);
  if (replace) {
    constexpr int kCtrl = 2;
    (void)call.cdp("Input.dispatchKeyEvent", key_event("keyDown", "a", "KeyA", 65, kCtrl));
    guard.require();
    (void)call.cdp("Input.dispatchKeyEvent", key_event("keyUp", "a", "KeyA", 65, kCtrl));
    guard.require(true);
    (void)call.cdp("Input.dispatchKeyEvent", key_event("keyDown", "Backspace", "Backspace", 8, std::nullopt));
    guard.require();
    (void)call.cdp("Input.dispatchKeyEvent", key_event("keyUp", "Backspace", "Backspace", 8, std::nullopt));
  }
  // The page had its turns since the guard was armed: its keys' listeners,
  // its timers.
  guard.require();
  Json insert = Json::object();
  insert["text"] = text;
  (void)call.cdp("Input.insertText", std::move(insert));
  const InputGuard::Outcome outcome = guard.finish();
  if (outcome.diverted) InputGuard::refuse();
  Json result = Json::object();
  result["characters"] = characters;
  // Text that reached no element of the page's reach (the focus went into
  // a frame of another site, or the page refused the edit) is not typed.
  result["typed"] = outcome.landed || text.empty();
  return result;
}

struct AllowedKey {
  std::string_view name;
  int code;
};
constexpr std::array kAllowedKeys = {
    AllowedKey{"Enter", 13},     AllowedKey{"Tab", 9},         AllowedKey{"Escape", 27},
    AllowedKey{"Backspace", 8},  AllowedKey{"ArrowUp", 38},    AllowedKey{"ArrowDown", 40},
    AllowedKey{"ArrowLeft", 37}, AllowedKey{"ArrowRight", 39}, AllowedKey{"Space", 32},
};

Json press_key(const BrowserCall& call) {
  const std::string key = require_codex_string_field(call.arguments, "key");
  const AllowedKey* allowed = nullptr;
  for (const AllowedKey& candidate : kAllowedKeys) {
    if (candidate.name == key) allowed = &candidate;
  }
  if (!allowed) throw validation_error("Tecla não permitida para o controle do navegador.");
  (void)call.cdp("Input.dispatchKeyEvent", key_event("keyDown", key, key, allowed->code, std::nullopt));
  (void)call.cdp("Input.dispatchKeyEvent", key_event("keyUp", key, key, allowed->code, std::nullopt));
  Json result = Json::object();
  result["key"] = key;
  result["pressed"] = true;
  return result;
}

}  // namespace

std::pair<std::string, std::string> check_browser_control_allowed(const AgentToolScope& scope) {
  if (!scope.browser_control) {
    throw permission_denied_error("O controle do navegador não está autorizado nesta conversa.");
  }
  if (!scope.browser_session_id || scope.browser_session_id->empty()) {
    throw not_found_error("sessão de navegador vinculada");
  }
  return {scope.owner_label, *scope.browser_session_id};
}

std::uint64_t require_backend_dom_node_id(const Json* value) {
  if (const auto id = tool_non_negative_integer(value)) return *id;
  throw validation_error("Informe backendDomNodeId retornado por browser_inspect.");
}

std::vector<browser::BrowserConsoleEntry> recent_console_problems(
    const std::vector<browser::BrowserConsoleEntry>& entries, std::size_t count) {
  std::vector<browser::BrowserConsoleEntry> kept;
  for (auto it = entries.rbegin(); it != entries.rend() && kept.size() < count; ++it) {
    if (it->level == "warning" || it->level == "error") kept.push_back(*it);
  }
  return kept;
}

std::vector<browser::BrowserNetworkEntry> recent_failed_requests(
    const std::vector<browser::BrowserNetworkEntry>& entries, std::size_t count) {
  std::vector<browser::BrowserNetworkEntry> kept;
  for (auto it = entries.rbegin(); it != entries.rend() && kept.size() < count; ++it) {
    if (it->failed || (it->status && *it->status >= 400)) kept.push_back(*it);
  }
  return kept;
}

namespace {

Json run_browser_agent_tool(browser::BrowserEngine* engine, std::string_view name, const AgentToolScope& policy,
                            const Json& arguments) {
  BrowserTarget target = target_of(policy);
  using Body = Json (*)(const BrowserCall&);
  struct Row {
    std::string_view name;
    Body body;
  };
  static constexpr std::array kTools = {
      Row{"browser_inspect", &inspect},
      Row{"browser_navigate", &navigate},
      Row{"browser_back", [](const BrowserCall& call) { return history_step(call, HistoryStep::Back); }},
      Row{"browser_forward", [](const BrowserCall& call) { return history_step(call, HistoryStep::Forward); }},
      Row{"browser_reload", [](const BrowserCall& call) { return history_step(call, HistoryStep::Reload); }},
      Row{"browser_click", &click},
      Row{"browser_type", &type_text},
      Row{"browser_press_key", &press_key},
  };
  for (const Row& row : kTools) {
    if (row.name == name) return row.body(BrowserCall{engine_of(engine), policy, arguments, std::move(target)});
  }
  throw validation_error("Ferramenta de navegador desconhecida.");
}

}  // namespace

AgentTools browser_agent_tools(std::function<std::shared_ptr<browser::BrowserEngine>()> engine) {
  struct Entry {
    std::string_view name;
    std::string_view description;
    Json (*schema)();
  };
  static constexpr Entry kEntries[] = {
      {"browser_inspect",
       "Inspeciona em tempo real a página do navegador explicitamente vinculada a esta conversa. Retorna URL "
       "higienizada, estado, problemas de console/rede e elementos acessíveis com backendDomNodeId para interação.",
       [] { return tool_object_schema({}, {}); }},
      {"browser_navigate",
       "Navega a sessão vinculada para uma URL HTTP/HTTPS. Esquemas locais, privilegiados ou executáveis são "
       "rejeitados.",
       [] { return tool_object_schema({{"url", "string"}}, {"url"}); }},
      {"browser_back", "Volta uma página no histórico da sessão vinculada.", [] { return tool_object_schema({}, {}); }},
      {"browser_forward", "Avança uma página no histórico da sessão vinculada.",
       [] { return tool_object_schema({}, {}); }},
      {"browser_reload", "Recarrega a página atual da sessão vinculada.", [] { return tool_object_schema({}, {}); }},
      {"browser_click",
       "Clica num elemento visível da sessão vinculada usando exatamente um backendDomNodeId retornado por "
       "browser_inspect.",
       [] {
         Json props = Json::object();
         props["backendDomNodeId"] = Json{{"type", "integer"}, {"minimum", 1}};
         return tool_schema_with_properties(std::move(props), {"backendDomNodeId"});
       }},
      {"browser_type",
       "Foca e digita em um campo da sessão vinculada usando backendDomNodeId. Por padrão substitui o valor atual; "
       "campos de senha são sempre recusados.",
       [] {
         Json props = Json::object();
         props["backendDomNodeId"] = Json{{"type", "integer"}, {"minimum", 1}};
         props["text"] = Json{{"type", "string"}, {"maxLength", 4000}};
         props["replace"] = tool_typed("boolean");
         return tool_schema_with_properties(std::move(props), {"backendDomNodeId", "text"});
       }},
      {"browser_press_key",
       "Envia uma tecla de navegação permitida ao elemento focado: Enter, Tab, Escape, setas, Backspace ou Espaço.",
       [] {
         Json props = Json::object();
         props["key"] = Json{{"type", "string"},
                             {"enum", Json::array({"Enter", "Tab", "Escape", "ArrowUp", "ArrowDown", "ArrowLeft",
                                                   "ArrowRight", "Backspace", "Space"})}};
         return tool_schema_with_properties(std::move(props), {"key"});
       }},
  };
  // Every browser tool drives the session the user bound to the
  // conversation; the grant is checked before the name is looked at.
  const auto run = [engine](const AgentToolCall& call) {
    static const AgentToolScope kNoConversation;
    const std::shared_ptr<browser::BrowserEngine> live = engine ? engine() : nullptr;
    return run_browser_agent_tool(live.get(), call.tool_name, call.scope ? *call.scope : kNoConversation,
                                  call.arguments);
  };
  AgentTools tools;
  for (const Entry& entry : kEntries) {
    tools.push_back(AgentTool{
        .name = entry.name,
        .description = entry.description,
        .schema = entry.schema,
        .run = run,
        // Input to a page changes it, though no workspace queue guards it.
        .changes_unqueued = entry.name != "browser_inspect",
        .stops_on_revocation = false,
    });
  }
  tools.push_back(AgentTool{
      .name = "browser_", .family = true, .run = run, .changes_unqueued = true, .stops_on_revocation = false});
  return tools;
}

}  // namespace qv

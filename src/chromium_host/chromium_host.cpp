#include "chromium_host/chromium_host.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "chromium_host/bridge_script.h"
#include "chromium_host/builtin_commands.h"
#include "json/parse.h"
#include "json/repeated_keys.h"
#include "json/write.h"
#include "logging/log.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "text/base64.h"

namespace qv {
namespace {

// A new target is created on a blank page whose fragment names its window,
// so the target is known the moment it is attached.
constexpr std::string_view kWindowMarker = "about:blank#quorvalent-window=";
// With a page hook, what the hook's pages hand to this name goes to the log.
constexpr std::string_view kTestReportCommand = "__test_report__";

Json page_filter() { return Json::array({{{"type", "page"}, {"exclude", false}}}); }

// Scheme and host of a URL as the browser reports it (already normalised).
std::pair<std::string, std::string> scheme_and_host(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  std::string host;
  if (url.substr(colon + 1).starts_with("//")) {
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
    host = std::string(rest);
  }
  return {scheme, host};
}

std::string path_of(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return "/";
  std::string_view rest = url.substr(colon + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest.remove_prefix(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

Json header_entries(const std::vector<std::pair<std::string, std::string>>& headers) {
  Json entries = Json::array();
  for (const auto& [name, value] : headers) entries.push_back({{"name", name}, {"value", value}});
  return entries;
}

}  // namespace

ChromiumHost::ChromiumHost(std::shared_ptr<const context::ApplicationContext> context, ChromiumHostOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      asset_scope_(context::AssetScope::resolve(context_->configuration.app.security.asset_protocol.scope,
                                                options_.cache_dir)),
      builtins_(std::make_unique<BuiltinCommands>(*this)) {}

ChromiumHost::~ChromiumHost() { shutdown(); }

void ChromiumHost::set_window_event_handler(WindowEventHandler handler) { window_handler_ = std::move(handler); }
void ChromiumHost::set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
void ChromiumHost::set_navigation_handler(NavigationHandler handler) { navigation_handler_ = std::move(handler); }
void ChromiumHost::set_finished_handler(std::function<void()> handler) { finished_handler_ = std::move(handler); }
void ChromiumHost::set_restart_handler(std::function<void()> handler) { restart_handler_ = std::move(handler); }

devtools::Connection& ChromiumHost::devtools() { return browser_->connection(); }

void ChromiumHost::start() {
  if (options_.headless) log::info(log::kHost, "sem display: o Chromium roda sem interface (headless)");
  browser_ = devtools::BrowserProcess::launch(
      {.user_data_dir = options_.profile_dir,
       .headless = options_.headless,
       .as_root = options_.as_root,
       .extra_args = {},
       .program = options_.program},
      [this](const devtools::Event& event) { on_event(event); }, [this] { on_closed(); },
      // A page's call is only checked and handed to the main loop (or
      // refused), so it is taken on the reading thread without a further
      // hop through the event thread.
      [this](const devtools::Event& event) {
        if (event.method != "Runtime.bindingCalled") return false;
        on_binding_called(event.session_id, event.params);
        return true;
      });
  devtools::Connection& cdp = browser_->connection();
  shell_version_ = cdp.call("Browser.getVersion").value("product", std::string());
  // Every request for the application's own addresses and every document
  // navigation pass through the host.
  cdp.call("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", std::string(kAppOrigin) + "/*"}},
                                                      {{"urlPattern", "http://" + std::string(kAssetHost) + "/*"}},
                                                      {{"urlPattern", "*"}, {"resourceType", "Document"}}})}});
  cdp.call("Target.setDiscoverTargets", {{"discover", true}, {"filter", page_filter()}});
  cdp.call("Target.setAutoAttach",
           {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", page_filter()}});

  std::optional<std::filesystem::path> icon;
  if (const auto picture = context_->assets->get("/icon.png")) {
    std::error_code ec;
    std::filesystem::create_directories(options_.cache_dir, ec);
    const auto path = options_.cache_dir / "tray-icon.png";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(picture->data(), static_cast<std::streamsize>(picture->size()));
    if (out) icon = path;
  }
  if (!options_.headless) tray_ = make_status_notifier_tray(icon);
  if (!tray_) tray_ = make_model_tray();
  log::info(log::kHost, "Chromium pronto", {{"version", shell_version_}});
}

void ChromiumHost::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  if (browser_) {
    browser_->close();
    browser_.reset();
  }
  tray_.reset();
}

// ---- events from the browser ---------------------------------------------------

void ChromiumHost::on_event(const devtools::Event& event) {
  const std::string& method = event.method;
  if (method == "Fetch.requestPaused") {
    // Serving decodes and may read files: off the event thread.
    task_pool().spawn([this, params = event.params] { on_request_paused(params); });
  } else if (method == "Runtime.bindingCalled") {
    on_binding_called(event.session_id, event.params);
  } else if (method == "Target.attachedToTarget") {
    on_attached(event.params);
  } else if (method == "Target.targetDestroyed") {
    on_target_gone(event.params.value("targetId", std::string()));
  } else if (method == "Target.detachedFromTarget") {
    on_target_gone(event.params.value("targetId", std::string()));
  } else if (method == "Runtime.executionContextCreated") {
    const Json& context = event.params["context"];
    std::lock_guard lock(mutex_);
    const auto label = label_by_session_.find(event.session_id);
    if (label == label_by_session_.end()) return;
    Window& window = windows_.find(label->second)->second;
    const int id = context.value("id", 0);
    const Json aux = context.value("auxData", Json::object());
    const bool top_frame = aux.value("frameId", std::string()) == window.target_id && aux.value("isDefault", false);
    if (top_frame && context.value("origin", std::string()) == kAppOrigin) {
      window.app_contexts.insert(id);
    } else {
      window.other_contexts[id] = context.value("origin", std::string());
    }
  } else if (method == "Runtime.executionContextDestroyed") {
    std::lock_guard lock(mutex_);
    const auto label = label_by_session_.find(event.session_id);
    if (label == label_by_session_.end()) return;
    Window& window = windows_.find(label->second)->second;
    const int id = event.params.value("executionContextId", 0);
    window.app_contexts.erase(id);
    window.other_contexts.erase(id);
  } else if (method == "Runtime.executionContextsCleared") {
    std::lock_guard lock(mutex_);
    const auto label = label_by_session_.find(event.session_id);
    if (label == label_by_session_.end()) return;
    Window& window = windows_.find(label->second)->second;
    window.app_contexts.clear();
    window.other_contexts.clear();
  }
}

void ChromiumHost::on_closed() {
  bool expected;
  {
    std::lock_guard lock(mutex_);
    expected = shutting_down_;
  }
  if (!expected) log::error(log::kHost, "o Chromium foi encerrado");
  run_on_main([this] { finish(); });
}

void ChromiumHost::finish() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    handler = finished_handler_;
  }
  if (handler) handler();
}

void ChromiumHost::on_attached(const Json& params) {
  const std::string session_id = params.value("sessionId", std::string());
  const Json info = params.value("targetInfo", Json::object());
  const std::string target_id = info.value("targetId", std::string());
  const std::string url = info.value("url", std::string());
  std::optional<std::string> label;
  if (url.starts_with(kWindowMarker)) {
    std::lock_guard lock(mutex_);
    const std::string wanted = url.substr(kWindowMarker.size());
    if (auto it = windows_.find(wanted); it != windows_.end() && it->second.session_id.empty()) {
      it->second.target_id = target_id;
      it->second.session_id = session_id;
      label_by_target_[target_id] = wanted;
      label_by_session_[session_id] = wanted;
      label = wanted;
    }
  }
  if (!label) {
    // A window the application did not open: it runs without the bridge and
    // is closed once its first navigation has been judged, on behalf of the
    // window that opened it.
    {
      std::lock_guard lock(mutex_);
      const auto opener = label_by_target_.find(info.value("openerId", std::string()));
      foreign_targets_[target_id] = opener != label_by_target_.end() ? opener->second : std::string();
    }
    browser_->connection().send("Runtime.runIfWaitingForDebugger", Json::object(), session_id);
    return;
  }
  setup_session(*label, session_id);
}

void ChromiumHost::setup_session(const std::string& label, const std::string& session_id) {
  std::string title;
  std::string page;
  {
    std::lock_guard lock(mutex_);
    const Window& window = windows_.at(label);
    title = window.spec.title;
    page = window.spec.url;
  }
  devtools::Connection& cdp = browser_->connection();
  // The binding and the bridge are in place, answered, before the page
  // starts: the navigation may move the page to another renderer, which
  // must already know them.
  try {
    cdp.call("Runtime.addBinding", {{"name", kBindingName}}, session_id);
    // Scripts for new documents only take effect with the page domain on.
    cdp.call("Page.enable", Json::object(), session_id);
    cdp.call("Page.addScriptToEvaluateOnNewDocument", {{"source", bridge_script(kAppOrigin, title)}}, session_id);
    if (options_.page_hook_script) {
      cdp.call("Page.addScriptToEvaluateOnNewDocument", {{"source", *options_.page_hook_script}}, session_id);
    }
    cdp.call("Runtime.enable", Json::object(), session_id);
  } catch (const devtools::ProtocolError& failure) {
    log::warn(log::kHost, "não foi possível preparar a janela", {{"window_label", label}, {"error", failure.what()}});
  }
  cdp.send("Runtime.runIfWaitingForDebugger", Json::object(), session_id);
  if (!page.starts_with('/')) page.insert(page.begin(), '/');
  cdp.send("Page.navigate", {{"url", std::string(kAppOrigin) + page}}, session_id);
}

void ChromiumHost::on_target_gone(const std::string& target_id) {
  std::string label;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    foreign_targets_.erase(target_id);
    const auto it = label_by_target_.find(target_id);
    if (it == label_by_target_.end()) return;
    label = it->second;
    label_by_target_.erase(it);
    if (auto window = windows_.find(label); window != windows_.end()) {
      label_by_session_.erase(window->second.session_id);
      windows_.erase(window);
    }
    last = windows_.empty() && !shutting_down_;
  }
  log::info(log::kHost, "janela fechada", {{"window_label", label}});
  run_on_main([this, label, last] {
    if (window_handler_) window_handler_(label, WindowEvent{WindowEvent::Kind::Destroyed});
    // The shell's default: the application ends with its last window.
    if (last && window_labels().empty()) finish();
  });
}

// ---- calls from pages --------------------------------------------------------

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
    if (local) run_on_main([this, label, message] { on_host_message(label, message); });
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

  auto resolve = [this, session_id, context_id, call_id](bool ok, Json value) {
    answer_call(session_id, context_id, call_id, ok, value);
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
      run_on_main([this, decision, label, args = std::move(args), resolve, command]() mutable {
        builtins_->handle(decision, command, label, std::move(args), resolve);
      });
      return;
    case context::GateDecision::Route::Application:
      run_on_main([this, command = std::move(command), args = std::move(args), duplicates = std::move(duplicates), label,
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
  std::string expression = settle_expression(id, ok, json::write_compact(value));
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
  }
  if (kind == "ready") log::info(log::kHost, "janela pronta", {{"window_label", label}});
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
  const auto window_id = window_id_of(label);
  if (!bounds || !window_id || bounds->state != "normal") return;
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
  try {
    browser_->connection().call("Browser.setWindowBounds", {{"windowId", *window_id}, {"bounds", frame}});
  } catch (const devtools::ProtocolError&) {
  }
}

// ---- requests and navigations -----------------------------------------------------

void ChromiumHost::on_request_paused(const Json& params) {
  if (!browser_) return;
  devtools::Connection& cdp = browser_->connection();
  const std::string request_id = params.value("requestId", std::string());
  const Json request = params.value("request", Json::object());
  const std::string url = request.value("url", std::string());
  const std::string frame_id = params.value("frameId", std::string());
  const bool document = params.value("resourceType", std::string()) == "Document";
  const auto [scheme, host] = scheme_and_host(url);

  auto fulfill = [&](const context::HttpResponse& response) {
    cdp.send("Fetch.fulfillRequest", {{"requestId", request_id},
                                      {"responseCode", response.status},
                                      {"responseHeaders", header_entries(response.headers)},
                                      {"body", text::base64_encode(response.body)}});
  };

  std::string label;
  bool foreign = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = label_by_target_.find(frame_id); it != label_by_target_.end()) label = it->second;
    if (auto it = foreign_targets_.find(frame_id); it != foreign_targets_.end()) {
      foreign = true;
      label = it->second;
    }
  }

  bool allowed = true;
  if (document) {
    if (navigation_handler_) {
      // The guard never waits: it only starts the forwarder's thread.
      allowed = navigation_handler_(label, url);
    } else {
      allowed = scheme == "http" && host == kAppHost;
    }
  }
  if (!allowed) {
    // A navigation answered with "204 No Content" goes nowhere: the page
    // stays as it was, where a failed request would show an error page.
    cdp.send("Fetch.fulfillRequest", {{"requestId", request_id}, {"responseCode", 204}, {"body", ""}});
    if (foreign) cdp.send("Target.closeTarget", {{"targetId", frame_id}});
    return;
  }
  if (foreign) {
    cdp.send("Target.closeTarget", {{"targetId", frame_id}});
    cdp.send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}});
    return;
  }
  if (scheme == "http" && host == kAppHost) {
    fulfill(context::serve_app_asset(*context_->assets, context_->configuration.app.security, path_of(url)));
    return;
  }
  if (scheme == "http" && host == kAssetHost) {
    std::optional<std::string> range;
    // The headers must outlive the loop: iterating the items of a temporary
    // would read a value already destroyed.
    const Json headers = request.value("headers", Json::object());
    for (const auto& [name, value] : headers.items()) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "range" && value.is_string()) range = value.get<std::string>();
    }
    fulfill(context::serve_asset_protocol(asset_scope_, url, range));
    return;
  }
  cdp.send("Fetch.continueRequest", {{"requestId", request_id}});
}

// ---- events to pages ------------------------------------------------------------

void ChromiumHost::evaluate_in(const std::string& session_id, std::string expression) {
  if (!browser_) return;
  browser_->connection().send("Runtime.evaluate", {{"expression", std::move(expression)}}, session_id);
}

std::optional<std::string> ChromiumHost::session_of(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end() || it->second.session_id.empty()) return std::nullopt;
  return it->second.session_id;
}

std::optional<std::string> ChromiumHost::window_session(std::string_view label) const { return session_of(label); }

bool ChromiumHost::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  const auto session = session_of(window_label);
  if (!session) return false;
  evaluate_in(*session, emit_expression(json::write_compact(Json(event)), json::write_compact(payload)));
  return true;
}

bool ChromiumHost::emit_all(std::string_view event, const Json& payload) {
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, window] : windows_) {
      if (!window.session_id.empty()) sessions.push_back(window.session_id);
    }
  }
  const std::string expression = emit_expression(json::write_compact(Json(event)), json::write_compact(payload));
  for (const std::string& session : sessions) evaluate_in(session, expression);
  return true;
}

// ---- windows ------------------------------------------------------------------------

bool ChromiumHost::window_exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> ChromiumHost::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::optional<std::string> ChromiumHost::window_title(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.spec.title;
}

bool ChromiumHost::window_hidden(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it != windows_.end() && it->second.hidden;
}

std::optional<std::pair<double, double>> ChromiumHost::window_inner_size(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.inner;
}

std::optional<int> ChromiumHost::window_id_of(std::string_view label) {
  std::string target_id;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.target_id.empty()) return std::nullopt;
    if (it->second.window_id) return it->second.window_id;
    target_id = it->second.target_id;
  }
  try {
    const Json answer = browser_->connection().call("Browser.getWindowForTarget", {{"targetId", target_id}});
    const int id = answer.value("windowId", 0);
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.window_id = id;
    return id;
  } catch (const devtools::ProtocolError&) {
    return std::nullopt;
  }
}

std::optional<ChromiumHost::Bounds> ChromiumHost::window_bounds(std::string_view label) {
  const auto id = window_id_of(label);
  if (!id) return std::nullopt;
  try {
    const Json bounds = browser_->connection().call("Browser.getWindowBounds", {{"windowId", *id}})["bounds"];
    return Bounds{bounds.value("left", 0), bounds.value("top", 0), bounds.value("width", 0),
                  bounds.value("height", 0), bounds.value("windowState", std::string("normal"))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ChromiumHost::set_window_state(std::string_view label, std::string_view state) {
  const auto id = window_id_of(label);
  if (!id) return false;
  try {
    browser_->connection().call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"windowState", state}}}});
    return true;
  } catch (const devtools::ProtocolError&) {
    return false;
  }
}

std::optional<std::string> ChromiumHost::create_window(const WindowSpec& spec) {
  if (!browser_ || browser_->connection().closed()) return std::string("o Chromium não está em execução");
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return "a janela " + spec.label + " já existe";
    Window window;
    window.spec = spec;
    windows_.emplace(spec.label, std::move(window));
  }
  try {
    const Json answer = browser_->connection().call(
        "Target.createTarget", {{"url", std::string(kWindowMarker) + spec.label},
                                {"newWindow", true},
                                {"width", static_cast<int>(std::lround(spec.width))},
                                {"height", static_cast<int>(std::lround(spec.height))}});
    std::lock_guard lock(mutex_);
    const std::string target_id = answer.value("targetId", std::string());
    if (auto it = windows_.find(spec.label); it != windows_.end()) {
      it->second.target_id = target_id;
      label_by_target_[target_id] = spec.label;
    }
    return std::nullopt;
  } catch (const devtools::ProtocolError& failure) {
    std::lock_guard lock(mutex_);
    windows_.erase(spec.label);
    return std::string(failure.what());
  }
}

std::optional<std::pair<int, int>> ChromiumHost::window_outer_position(std::string_view label) {
  const auto bounds = window_bounds(label);
  if (!bounds) return std::nullopt;
  return std::pair{bounds->left, bounds->top};
}

bool ChromiumHost::set_window_position(std::string_view label, int x, int y) {
  const auto id = window_id_of(label);
  if (!id) return false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.positioned = true;
  }
  try {
    browser_->connection().call("Browser.setWindowBounds", {{"windowId", *id}, {"bounds", {{"left", x}, {"top", y}}}});
    return true;
  } catch (const devtools::ProtocolError&) {
    return false;
  }
}

// The browser cannot take a window off the screen, so hiding minimises it
// and showing restores it.
bool ChromiumHost::show_window(std::string_view label) {
  bool hidden;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    hidden = it->second.hidden;
  }
  if (hidden && !set_window_state(label, "normal")) return false;
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.hidden = false;
  return true;
}

bool ChromiumHost::hide_window(std::string_view label) {
  if (!window_exists(label) || !set_window_state(label, "minimized")) return false;
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.hidden = true;
  return true;
}

bool ChromiumHost::unminimize_window(std::string_view label) {
  const auto bounds = window_bounds(label);
  if (!bounds) return false;
  if (bounds->state != "minimized") return true;
  return set_window_state(label, "normal");
}

bool ChromiumHost::focus_window(std::string_view label) {
  std::string target_id;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.target_id.empty()) return false;
    target_id = it->second.target_id;
  }
  try {
    browser_->connection().call("Target.activateTarget", {{"targetId", target_id}});
    return true;
  } catch (const devtools::ProtocolError&) {
    return false;
  }
}

bool ChromiumHost::request_close_window(std::string_view label) {
  if (!window_exists(label)) return false;
  bool prevented = false;
  if (window_handler_) {
    WindowEvent request{WindowEvent::Kind::CloseRequested};
    request.prevent_close = [&prevented] { prevented = true; };
    window_handler_(std::string(label), request);
  }
  if (prevented) return true;
  return destroy_window(label);
}

bool ChromiumHost::destroy_window(std::string_view label) {
  std::string target_id;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.target_id.empty()) return false;
    target_id = it->second.target_id;
  }
  try {
    browser_->connection().call("Target.closeTarget", {{"targetId", target_id}});
    return true;
  } catch (const devtools::ProtocolError&) {
    return false;
  }
}

std::optional<double> ChromiumHost::scale_factor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.scale;
}

bool ChromiumHost::disable_browser_accelerator_keys(std::string_view label) {
  std::string session;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.session_id.empty()) return false;
    if (it->second.accelerators_blocked) return true;
    it->second.accelerators_blocked = true;
    session = it->second.session_id;
  }
  devtools::Connection& cdp = browser_->connection();
  cdp.send("Page.addScriptToEvaluateOnNewDocument", {{"source", accelerator_block_script()}}, session);
  evaluate_in(session, accelerator_block_script());
  return true;
}

std::optional<std::string> ChromiumHost::write_clipboard_text(std::string_view text) {
  if (options_.headless) return std::string("nenhum display disponível para a área de transferência");
  std::optional<std::string> session;
  for (const std::string& label : window_labels()) {
    if ((session = session_of(label))) break;
  }
  if (!session) return std::string("nenhuma janela aberta para a área de transferência");
  // A copy made by the page with a user gesture reaches the system clipboard
  // without asking for a permission; the page's focus and selection return.
  const std::string expression = fmt::format(
      R"JS((() => {{
  const text = {};
  const active = document.activeElement;
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  if (active && typeof active.focus === "function") active.focus();
  return copied;
}})())JS",
      json::write_compact(Json(text)));
  try {
    const Json answer = browser_->connection().call(
        "Runtime.evaluate", {{"expression", expression}, {"userGesture", true}, {"returnByValue", true}}, *session);
    if (answer.contains("exceptionDetails")) return std::string("a cópia falhou na página");
    if (!answer["result"].value("value", false)) return std::string("o navegador recusou a cópia");
    return std::nullopt;
  } catch (const devtools::ProtocolError& failure) {
    return std::string(failure.what());
  }
}

// ---- tray ------------------------------------------------------------------------------

std::optional<std::string> ChromiumHost::create_tray(const TraySpec& spec, TrayMenuHandler on_menu,
                                                     TrayIconHandler on_icon) {
  if (!tray_) tray_ = make_model_tray();
  return tray_->create(spec, std::move(on_menu), std::move(on_icon));
}

bool ChromiumHost::tray_exists(std::string_view id) const { return tray_ && tray_->exists(id); }

bool ChromiumHost::set_tray_visible(std::string_view id, bool visible) {
  if (!tray_) return false;
  const bool was_visible = tray_->visible();
  if (!tray_->set_visible(id, visible)) return false;
  // Without a desktop the icon is only a model; its changes show in the log.
  if (was_visible != visible) log::info(log::kHost, visible ? "ícone da bandeja mostrado" : "ícone da bandeja escondido");
  return true;
}

}  // namespace qv

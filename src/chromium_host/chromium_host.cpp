// The browser's lifecycle and the routing of its events: targets attached
// and gone, execution contexts of each window's page, the end of the browser.
#include "chromium_host/chromium_host.h"

#include <unistd.h>

#include <cstring>

#include "chromium_host/bridge_script.h"
#include "chromium_host/builtin_commands.h"
#include "logging/log.h"
#include "runtime/fd_io.h"
#include "runtime/main_thread.h"
#include "runtime/own_folder.h"
#include "runtime/task_pool.h"
#include "runtime/working_file.h"
#include "text/uuid.h"

namespace qv {
namespace {

Json page_filter() { return Json::array({{{"type", "page"}, {"exclude", false}}}); }

// The application's icon as a file for the tray, in the cache folder: made as
// a working file there (exclusively, never through a link) and renamed over
// whatever had its name, so a link left at "tray-icon.png" is replaced, not
// written through. None, with a warning, when the folder is not the user's
// own or the file cannot be written.
std::optional<std::filesystem::path> write_tray_icon(const std::filesystem::path& cache_dir, std::string_view png) {
  const OwnFolder cache = prepare_own_folder(cache_dir);
  if (!cache) {
    log::warn(log::kHost, "ícone da bandeja não gravado", {{"error", cache.failure}});
    return std::nullopt;
  }
  WorkingFile file;
  int error = file.create_at(cache.fd.get(), ".tray-icon.png." + text::new_uuid_v4() + ".tmp");
  if (error == 0) error = write_all_fd(file.fd(), png);
  if (error == 0) error = file.place("tray-icon.png", WorkingFile::Flush::None);
  if (error != 0) {
    log::warn(log::kHost, "ícone da bandeja não gravado", {{"error", std::strerror(error)}});
    return std::nullopt;
  }
  return cache_dir / "tray-icon.png";
}

}  // namespace

ChromiumHost::ChromiumHost(std::shared_ptr<const context::ApplicationContext> context, ChromiumHostOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      asset_scope_(context::AssetScope::resolve(context_->configuration.app.security.asset_protocol.scope,
                                                options_.cache_dir)),
      builtins_(std::make_unique<BuiltinCommands>(*this)) {}

ChromiumHost::~ChromiumHost() {
  {
    // Waits for an answer or a request being served: none reaches a host
    // part way gone.
    std::unique_lock lock(lifeline_->mutex);
    lifeline_->ended = true;
  }
  shutdown();
}

void ChromiumHost::on_main(std::function<void()> fn) {
  run_on_main([lifeline = lifeline_, fn = std::move(fn)] {
    {
      std::shared_lock lock(lifeline->mutex);
      if (lifeline->ended) return;
    }
    fn();
  });
}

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
       .app_url = std::string(kStartupUrl),
       .window_class = std::string(kWindowClass),
       // The browser's locked-down app mode: no page menu (a text field
       // keeps its editing commands) and no web inspector from any menu or
       // key, while this host's DevTools pipe keeps working. The id names
       // no installed app, so nothing but the start-up window is opened.
       .extra_args = {"--force-app-mode", "--app-id=" + std::string(kWindowClass)},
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
  // Reading the clipboard and the desktop's screens need no prompt in the
  // application's own pages.
  if (const auto granted = cdp.try_call(
          "Browser.grantPermissions",
          {{"origin", std::string(kAppOrigin)},
           {"permissions", Json::array({"clipboardReadWrite", "clipboardSanitizedWrite", "windowManagement"})}});
      !granted) {
    log::warn(log::kHost, "permissões da página não concedidas", {{"error", granted.error}});
  }
  cdp.call("Target.setDiscoverTargets", {{"discover", true}, {"filter", page_filter()}});
  cdp.call("Target.setAutoAttach",
           {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", page_filter()}});

  std::optional<std::filesystem::path> icon;
  if (const auto picture = context_->assets->get("/icon.png")) icon = write_tray_icon(options_.cache_dir, *picture);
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
    task_pool().spawn([this, lifeline = lifeline_, params = event.params] {
      std::shared_lock lock(lifeline->mutex);
      if (!lifeline->ended) on_request_paused(params);
    });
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
    if (window.host_world == id) window.host_world.reset();
  } else if (method == "Runtime.executionContextsCleared") {
    std::lock_guard lock(mutex_);
    const auto label = label_by_session_.find(event.session_id);
    if (label == label_by_session_.end()) return;
    Window& window = windows_.find(label->second)->second;
    window.app_contexts.clear();
    window.other_contexts.clear();
    window.host_world.reset();
  }
}

void ChromiumHost::on_closed() {
  bool expected;
  {
    std::lock_guard lock(mutex_);
    expected = shutting_down_;
  }
  if (!expected) log::error(log::kHost, "o Chromium foi encerrado");
  on_main([this] { finish(); });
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
  bool startup = false;
  {
    std::lock_guard lock(mutex_);
    auto adopt = [&](const std::string& wanted) {
      if (auto it = windows_.find(wanted); it != windows_.end() && it->second.session_id.empty()) {
        it->second.target_id = target_id;
        it->second.session_id = session_id;
        label_by_target_[target_id] = wanted;
        label_by_session_[session_id] = wanted;
        label = wanted;
      }
    };
    const auto pending = pending_opens_.find(info.value("openerId", std::string()));
    if (url.starts_with(kWindowMarker)) {
      adopt(url.substr(kWindowMarker.size()));
    } else if (pending != pending_opens_.end() && (url.empty() || url == "about:blank") &&
               !info.value("canAccessOpener", true)) {
      // A window the host asked an application page to open (without access
      // to its opener).
      const std::string wanted = pending->second.front();
      pending->second.pop_front();
      if (pending->second.empty()) pending_opens_.erase(pending);
      adopt(wanted);
    } else if ((url == kStartupUrl || url.empty()) && !startup_attached_ && !info.contains("openerId")) {
      // On a busy machine the start-up window can be attached before its
      // first navigation is known, with no address yet; it is still the
      // start-up window (the first page of the browser, opened by nobody).
      startup_attached_ = true;
      startup = true;
      if (startup_label_) {
        adopt(*startup_label_);
      } else {
        // Kept for the first window the application opens.
        startup_target_ = target_id;
        startup_session_ = session_id;
      }
    }
  }
  if (startup && !label) {
    browser_->connection().send("Runtime.runIfWaitingForDebugger", Json::object(), session_id);
    return;
  }
  if (!label && !info.contains("openerId")) {
    // A window of the browser's own, opened by none of the application's
    // pages: its keys for a new window, an incognito window or its settings.
    // It would show the browser's tab strip and address bar, so it is closed
    // before it shows anything.
    browser_->connection().send("Target.closeTarget", {{"targetId", target_id}});
    return;
  }
  if (!label) {
    // A window a page opened that the application did not ask for: it runs
    // without the bridge and is closed once its first navigation has been
    // judged, on behalf of the window that opened it.
    {
      std::lock_guard lock(mutex_);
      const auto opener = label_by_target_.find(info.value("openerId", std::string()));
      foreign_targets_[target_id] = opener != label_by_target_.end() ? opener->second : std::string();
    }
    browser_->connection().send("Runtime.runIfWaitingForDebugger", Json::object(), session_id);
    return;
  }
  // Not on this thread: the setup waits for answers that the browser holds
  // back while the window's page request waits for this host's interception,
  // and that request is served from this thread. On a busy machine the
  // start-up window's own first request comes in the middle of the setup.
  on_main([this, label = *label, session_id] {
    if (!browser_) return;
    setup_session(label, session_id);
    apply_window_size(label);
  });
}

void ChromiumHost::setup_session(const std::string& label, const std::string& session_id) {
  std::string title;
  std::string page;
  {
    std::lock_guard lock(mutex_);
    // Closed meanwhile.
    const auto it = windows_.find(label);
    if (it == windows_.end() || it->second.session_id != session_id) return;
    title = it->second.spec.title;
    page = it->second.spec.url;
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
    pending_opens_.erase(target_id);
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
  on_main([this, label, last] {
    builtins_->window_gone(label);
    if (window_handler_) window_handler_(label, WindowEvent{WindowEvent::Kind::Destroyed});
    // The shell's default: the application ends with its last window.
    if (last && window_labels().empty()) finish();
  });
}

std::optional<std::string> ChromiumHost::session_of(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end() || it->second.session_id.empty()) return std::nullopt;
  return it->second.session_id;
}

std::optional<std::string> ChromiumHost::window_session(std::string_view label) const { return session_of(label); }

}  // namespace qv

#include "browser/engine.h"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "browser/address_text.h"
#include "browser/ingest.h"
#include "browser/loading_overlay.h"
#include "browser/navigation_guard.h"
#include "browser/page_watch.h"
#include "devtools/chromium.h"
#include "json/json.h"
#include "json/members.h"
#include "logging/log.h"
#include "platform/shell_host.h"
#include "runtime/task_pool.h"
#include "url/url.h"

namespace qv::browser {
namespace {

using devtools::ProtocolError;

constexpr std::string_view kDomains[] = {"Runtime.enable",     "Log.enable",    "Network.enable",
                                         "Page.enable",        "DOM.enable",    "Accessibility.enable",
                                         "Performance.enable", "Overlay.enable"};
constexpr int kPlacementOffset = 32;
constexpr std::int64_t kPageAreaWidth = 1280;
constexpr std::int64_t kPageAreaHeight = 800;

std::string string_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

int saturating_offset(int value) {
  return value > std::numeric_limits<int>::max() - kPlacementOffset ? std::numeric_limits<int>::max()
                                                                    : value + kPlacementOffset;
}

// The window is created 1280 x 800 as a whole; its page area gets that size
// instead, the frame around it taking its own share on top. `width` and
// `height` are the page area's size now. Any failure keeps the window.
void size_page_area(const std::shared_ptr<devtools::BrowserProcess>& browser, const std::string& target_id,
                    double width, double height) {
  const std::weak_ptr<devtools::BrowserProcess> weak = browser;
  browser->connection().send(
      "Browser.getWindowForTarget", Json{{"targetId", target_id}}, {},
      [weak, width, height](const Json* window, const ProtocolError*) {
        const auto process = weak.lock();
        const Json* bounds = window ? json_member(*window, "bounds") : nullptr;
        const Json* id = window ? json_member(*window, "windowId") : nullptr;
        const Json* outer_width = bounds ? json_member(*bounds, "width") : nullptr;
        const Json* outer_height = bounds ? json_member(*bounds, "height") : nullptr;
        if (!process || !id || !outer_width || !outer_height || !outer_width->is_number() ||
            !outer_height->is_number())
          return;
        const double grow_width = static_cast<double>(kPageAreaWidth) - width;
        const double grow_height = static_cast<double>(kPageAreaHeight) - height;
        if (grow_width == 0 && grow_height == 0) return;
        process->connection().send(
            "Browser.setWindowBounds",
            Json{{"bounds", Json{{"height", std::lround(outer_height->get<double>() + grow_height)},
                                 {"width", std::lround(outer_width->get<double>() + grow_width)}}},
                 {"windowId", *id}});
      });
}

// Moves the window of `target_id` to (`left`, `top`) without waiting for
// it; a failure leaves the window where it is.
void place_window(const std::shared_ptr<devtools::BrowserProcess>& browser, const std::string& target_id, int left,
                  int top) {
  const std::weak_ptr<devtools::BrowserProcess> weak = browser;
  browser->connection().send("Browser.getWindowForTarget", Json{{"targetId", target_id}}, {},
                             [weak, left, top](const Json* window, const ProtocolError*) {
                               const auto process = weak.lock();
                               const Json* id = window ? json_member(*window, "windowId") : nullptr;
                               if (!process || !id) return;
                               process->connection().send(
                                   "Browser.setWindowBounds",
                                   Json{{"bounds", Json{{"left", left}, {"top", top}}}, {"windowId", *id}});
                             });
}

// A page target of the browser, attached flat: the session's webview.
class CdpWebview : public Webview {
 public:
  CdpWebview(std::shared_ptr<devtools::BrowserProcess> browser, std::string target_id, std::string session_id)
      : browser_(std::move(browser)), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

  devtools::Connection& connection() { return browser_->connection(); }
  const std::shared_ptr<devtools::BrowserProcess>& browser() const { return browser_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& target_id() const { return target_id_; }

  void navigate(const std::string& url) override {
    if (connection().closed()) throw std::runtime_error("o Chromium do navegador terminou");
    connection().send("Page.navigate", Json{{"url", url}}, session_id_, log_failure("Page.navigate"));
  }

  // The page is its window's whole content and takes the window's size by
  // itself; the sizes that reach here are the ones the page reported for
  // that area, so it already has them. Sizing the window to them would
  // shrink it by its own frame at every report.
  void set_bounds(double, double) override {}

  void destroy() override { connection().send("Target.closeTarget", Json{{"targetId", target_id_}}); }

  void go_back() override { move_in_history(-1); }
  void go_forward() override { move_in_history(1); }
  void reload() override { call("Page.reload", Json::object(), session_id_); }
  void open_devtools() override { call("Target.openDevTools", Json{{"targetId", target_id_}}, {}); }

  static devtools::ReplyHandler log_failure(std::string method) {
    return [method = std::move(method)](const Json*, const ProtocolError* error) {
      if (error)
        log::warn(log::kLib, "comando CDP do navegador falhou", {{"method", method}, {"error", error->what()}});
    };
  }

 private:
  Json call(std::string_view method, Json params, std::string_view session) {
    return connection().call(method, std::move(params), session, devtools::kCallTimeout.get());
  }

  void move_in_history(int step) {
    const Json history = call("Page.getNavigationHistory", Json::object(), session_id_);
    const Json* entries = json_member(history, "entries");
    const Json* current = json_member(history, "currentIndex");
    if (!entries || !entries->is_array() || !current || !current->is_number_integer()) return;
    const std::int64_t index = current->get<std::int64_t>() + step;
    if (index < 0 || index >= static_cast<std::int64_t>(entries->size())) return;
    const Json* id = json_member((*entries)[static_cast<std::size_t>(index)], "id");
    if (!id) return;
    call("Page.navigateToHistoryEntry", Json{{"entryId", *id}}, session_id_);
  }

  std::shared_ptr<devtools::BrowserProcess> browser_;
  std::string target_id_;
  std::string session_id_;
};

CdpWebview* cdp_webview(const BrowserSessionEntry& entry) { return dynamic_cast<CdpWebview*>(entry.webview.get()); }

}  // namespace

BrowserEngine::BrowserEngine(std::filesystem::path profile_dir, ShellHost& host)
    : profile_dir_(std::move(profile_dir)), host_(host) {}

BrowserEngine::~BrowserEngine() {
  std::shared_ptr<devtools::BrowserProcess> process;
  {
    std::lock_guard lock(process_mutex_);
    process = std::move(process_);
    if (process_dead_) return;
  }
  if (process) process->close();
}

bool BrowserEngine::browser_running() const {
  std::lock_guard lock(process_mutex_);
  return process_ && !process_dead_;
}

std::shared_ptr<devtools::BrowserProcess> BrowserEngine::ensure_browser() {
  std::lock_guard lock(process_mutex_);
  if (process_ && !process_dead_) return process_;
  process_.reset();
  const std::uint64_t generation = ++generation_;
  process_dead_ = false;
  const std::weak_ptr<BrowserEngine> weak = weak_from_this();
  devtools::LaunchOptions options{.user_data_dir = profile_dir_,
                                  .headless = !devtools::display_available(),
                                  .as_root = ::geteuid() == 0,
                                  // A popup never opens a window here: the session itself
                                  // goes to its address, so the blocker would only lose it.
                                  .extra_args = {"--disable-popup-blocking",
                                                 // A page restored from the back-forward cache would
                                                 // come back without a load, so the session would
                                                 // never learn that its page changed.
                                                 "--disable-features=BackForwardCache"}};
  std::shared_ptr<devtools::BrowserProcess> process = devtools::BrowserProcess::launch(
      options, [](const devtools::Event&) {},
      [weak, generation] {
        if (const auto engine = weak.lock()) engine->on_browser_closed(generation);
      },
      // Every event goes to the main thread in the order it arrived.
      [weak](const devtools::Event& event) {
        run_on_main([weak, event] {
          if (const auto engine = weak.lock()) engine->handle_event(event);
        });
        return true;
      });
  // Nothing a page starts may land on disk, and pages never read the
  // clipboard. Every new page is held before its first request: a popup is
  // closed before it reaches its site (the session goes there once, itself),
  // and any other page is let go at once. A popup is closed as soon as it is
  // seen, but a page that can script its opener shares the opener's process
  // and may start its first request before it can be held; so every page's
  // document requests pass the Fetch interception first, and those of a
  // popup never leave the machine. The browser takes these in order; they go
  // out together, and the first answer is also the sign that it has started.
  process->connection().call_all(
      {{"Browser.setDownloadBehavior", Json{{"behavior", "deny"}}},
       {"Browser.setPermission", Json{{"permission", Json{{"name", "clipboard-read"}}}, {"setting", "denied"}}},
       {"Target.setDiscoverTargets", Json{{"discover", true}}},
       {"Target.setAutoAttach", Json{{"autoAttach", true},
                                     {"filter", Json::array({Json{{"type", "page"}}})},
                                     {"flatten", true},
                                     {"waitForDebuggerOnStart", true}}},
       {"Fetch.enable",
        Json{{"patterns", Json::array({Json{{"requestStage", "Request"}, {"resourceType", "Document"}}})}}}},
      devtools::kCallTimeout.get());
  process_ = process;
  return process;
}

void BrowserEngine::on_browser_closed(std::uint64_t generation) {
  {
    std::lock_guard lock(process_mutex_);
    if (generation != generation_) return;
    process_dead_ = true;
  }
  run_on_main([weak = weak_from_this(), generation] {
    const auto engine = weak.lock();
    if (!engine) return;
    engine->table_.close_if([generation](const BrowserSessionEntry& entry) {
      return entry.webview && entry.browser_generation == generation;
    });
  });
}

BrowserSession BrowserEngine::open_session(const std::string& owner, const std::string& address,
                                           const BrowserSessionOptions& options) {
  const url::UrlResult parsed = url::parse_url(address);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) throw validation_error(kOnlyWebAddresses);

  std::shared_ptr<devtools::BrowserProcess> browser;
  std::uint64_t generation = 0;
  try {
    browser = ensure_browser();
    std::lock_guard lock(process_mutex_);
    generation = generation_;
  } catch (const std::exception& failure) {
    throw internal_error(failure);
  }
  devtools::Connection& cdp = browser->connection();
  const auto timeout = devtools::kCallTimeout.get();

  const BrowserSession record = run_operation([owner, address, options](BrowserSessionTable& table) {
    return table.register_session(owner, address, options);
  });
  const std::string window = record.window_id;
  const auto forget = [this, window] {
    run_operation([window](BrowserSessionTable& table) { table.close_browser_sessions(window); });
  };

  // The owner's place is read while nothing waits on it yet.
  const auto position =
      run_operation([this, owner](BrowserSessionTable&) { return host_.window_outer_position(owner); });

  std::string target_id;
  try {
    const Json created =
        cdp.call("Target.createTarget",
                 Json{{"height", kPageAreaHeight},
                      {"newWindow", true},
                      {"url", "about:blank"},
                      {"width", kPageAreaWidth}},
                 {}, timeout);
    target_id = string_member(created, "targetId");
    if (target_id.empty()) throw std::runtime_error("Target.createTarget sem targetId");
  } catch (const std::exception& failure) {
    forget();
    throw internal_error(failure);
  }
  const auto close_window = [&cdp, target_id] { cdp.send("Target.closeTarget", Json{{"targetId", target_id}}); };

  std::string cdp_session;
  try {
    const Json attached =
        cdp.call("Target.attachToTarget", Json{{"flatten", true}, {"targetId", target_id}}, {}, timeout);
    cdp_session = string_member(attached, "sessionId");
    if (cdp_session.empty()) throw std::runtime_error("Target.attachToTarget sem sessionId");
  } catch (const std::exception& failure) {
    forget();
    close_window();
    throw internal_error(failure);
  }
  // Placement next to the owner, not waited for: the window's move takes the
  // browser a while, and the page's set-up needs nothing of it. Failures
  // leave the window where it is.
  if (position)
    place_window(browser, target_id, saturating_offset(position->first), saturating_offset(position->second));

  auto webview = std::make_shared<CdpWebview>(browser, target_id, cdp_session);
  try {
    run_operation([id = record.id, webview, cdp_session, target_id, generation](BrowserSessionTable& table) {
      table.attach_webview(id, webview, cdp_session, target_id);
      table.find(id)->browser_generation = generation;
    });
  } catch (const AppError&) {
    close_window();
    throw;
  }

  std::vector<devtools::CallOutcome> outcomes;
  try {
    for (const std::string_view method : kDomains) {
      cdp.send(method, Json::object(), cdp_session, CdpWebview::log_failure(std::string(method)));
    }
    // The overlay, the navigation guard and the popup guard must hold before
    // the first page loads, so their answers are awaited; the page takes
    // them in order, so they go out together and cost one round trip. The
    // window's focus goes with them: the browser gives it at once, while the
    // guards wait for the page's process to be up.
    std::vector<devtools::Command> batch{
        {"Page.addScriptToEvaluateOnNewDocument", Json{{"source", loading_overlay_script()}}, cdp_session},
        {"Page.addScriptToEvaluateOnNewDocument",
         Json{{"source", navigation_guard_script()}, {"worldName", kNavigationGuardWorld}}, cdp_session}};
    for (const std::string_view binding : {kTitleBinding, kViewportBinding}) {
      batch.push_back(
          {"Runtime.addBinding", Json{{"executionContextName", kPageWatchWorld}, {"name", binding}}, cdp_session});
    }
    batch.push_back({"Page.addScriptToEvaluateOnNewDocument",
                     Json{{"source", page_watch_script()}, {"worldName", kPageWatchWorld}}, cdp_session});
    batch.push_back({"Target.activateTarget", Json{{"targetId", target_id}}});
    outcomes = cdp.try_call_all(std::move(batch), timeout);
  } catch (const std::exception& failure) {
    forget();
    throw internal_error(failure);
  }
  for (std::size_t i = 0; i + 1 < outcomes.size(); ++i) {
    if (!outcomes[i]) {
      forget();
      throw internal_error(outcomes[i].error);
    }
  }
  // A window that cannot take the focus keeps its session, but never goes
  // to its first address.
  if (!outcomes.back()) throw internal_error(outcomes.back().error);
  schedule_navigation(record.id, address, NavigationFailure::CloseSession);
  return record;
}

Json BrowserEngine::run_cdp_command(const std::string& window, const std::string& session_id, const std::string& method,
                                    Json params) {
  using Reply = std::variant<Json, AppError>;
  auto [promise, future] = OneShot<Reply>::make();
  run_on_main([self = weak_from_this(), promise, window, session_id, method, params = std::move(params)]() mutable {
    const auto engine = self.lock();
    if (!engine) return;
    try {
      const BrowserSessionEntry& entry = engine->table_.find_owned_session(session_id, window);
      CdpWebview* webview = cdp_webview(entry);
      if (!webview) throw internal_error(kWebviewNotReadyDetail);
      webview->connection().send(method, std::move(params), webview->session_id(),
                                 [promise](const Json* result, const ProtocolError* error) {
                                   if (error) {
                                     promise.set(Reply(std::in_place_index<1>, internal_error(*error)));
                                   } else {
                                     promise.set(Reply(std::in_place_index<0>, result ? *result : Json::object()));
                                   }
                                 });
    } catch (const AppError& error) {
      promise.set(Reply(std::in_place_index<1>, error));
    }
  });
  std::optional<Reply> reply = future.wait_for(devtools::kCallTimeout.get());
  if (!reply) {
    if (future.sender_dropped()) throw internal_error(kCdpInterrupted);
    throw internal_error(fmt::format("sem resposta do Chromium para {}", method));
  }
  if (reply->index() == 1) throw std::get<1>(std::move(*reply));
  return std::get<0>(std::move(*reply));
}

void BrowserEngine::close_window_sessions(const std::string& owner) { table_.close_owned_sessions(owner); }

void BrowserEngine::handle_event(const devtools::Event& event) {
  if (event.session_id.empty()) {
    const Json& info = json_member(event.params, "targetInfo") ? event.params["targetInfo"] : event.params;
    if (event.method == "Target.attachedToTarget") {
      // A page held before its first request; the sessions this engine
      // attaches itself are announced too, and are not held.
      const Json* waiting = json_member(event.params, "waitingForDebugger");
      if (!waiting || *waiting != true) return;
      const std::string held = string_member(event.params, "sessionId");
      std::shared_ptr<devtools::BrowserProcess> process;
      {
        std::lock_guard lock(process_mutex_);
        process = process_;
      }
      if (!process || held.empty()) return;
      devtools::Connection& cdp = process->connection();
      const std::string target = string_member(info, "targetId");
      if (popups_.contains(target) || table_.find_by_target(string_member(info, "openerId"))) {
        // A popup that may script its opener runs in the opener's process,
        // and held there it would hold the opener too; so it is let go (its
        // requests stop in the browser) and closed.
        popups_.insert(target);
        cdp.send("Runtime.runIfWaitingForDebugger", Json::object(), held);
        cdp.send("Target.closeTarget", Json{{"targetId", target}});
      } else {
        cdp.send("Runtime.runIfWaitingForDebugger", Json::object(), held);
        cdp.send("Target.detachFromTarget", Json{{"sessionId", held}});
      }
      return;
    }
    if (event.method == "Fetch.requestPaused") {
      // A popup's page is its main frame; everything else goes on.
      std::shared_ptr<devtools::BrowserProcess> process;
      {
        std::lock_guard lock(process_mutex_);
        process = process_;
      }
      if (!process) return;
      const Json request{{"requestId", string_member(event.params, "requestId")}};
      if (popups_.contains(string_member(event.params, "frameId"))) {
        Json failed = request;
        failed["errorReason"] = "BlockedByClient";
        process->connection().send("Fetch.failRequest", std::move(failed));
      } else {
        process->connection().send("Fetch.continueRequest", request);
      }
      return;
    }
    if (event.method == "Target.targetCreated") {
      // A window a session's page opened: the session goes to its address
      // instead (Page.windowOpen), so the window itself is closed at once.
      BrowserSessionEntry* opener = table_.find_by_target(string_member(info, "openerId"));
      CdpWebview* webview = opener ? cdp_webview(*opener) : nullptr;
      if (webview && string_member(info, "type") == "page") {
        popups_.insert(string_member(info, "targetId"));
        webview->connection().send("Target.closeTarget", Json{{"targetId", string_member(info, "targetId")}});
      }
      return;
    }
    if (event.method == "Target.targetDestroyed") popups_.erase(string_member(info, "targetId"));
    BrowserSessionEntry* entry = table_.find_by_target(string_member(info, "targetId"));
    if (!entry) return;
    if (event.method == "Target.targetDestroyed") {
      // The user closed the window.
      table_.close_browser_sessions(entry->record.window_id);
    }
    return;
  }
  BrowserSessionEntry* entry = table_.find_by_cdp_session(event.session_id);
  if (entry) handle_page_event(*entry, event);
}

void BrowserEngine::handle_page_event(BrowserSessionEntry& found, const devtools::Event& event) {
  const std::string id = found.record.id;
  const std::string& method = event.method;
  const Json& params = event.params;
  CdpWebview* webview = cdp_webview(found);
  if (!webview) return;

  if (method == "Runtime.bindingCalled") {
    // Only the page watch's world has these bindings; a page that names no
    // title keeps the one the session has.
    const std::string name = string_member(params, "name");
    const std::string payload = string_member(params, "payload");
    if (name == kTitleBinding && !payload.empty()) {
      table_.apply_page_title(id, payload);
    } else if (name == kViewportBinding) {
      if (const auto size = parse_viewport_report(payload)) {
        if (!found.page_area_sized) {
          found.page_area_sized = true;
          size_page_area(webview->browser(), webview->target_id(), size->first, size->second);
        }
        table_.resize_browser_webview(found.record.window_id, size->first, size->second);
      }
    }
    return;
  }
  if (method == "Page.windowOpen") {
    if (auto address = normalize_http_url(string_member(params, "url")))
      schedule_navigation(id, *address, NavigationFailure::KeepSession);
    return;
  }
  if (method == "Network.requestWillBeSent") {
    const std::string request_id = string_member(params, "requestId");
    if (string_member(params, "type") == "Document" && string_member(params, "frameId") == found.target_id &&
        string_member(params, "loaderId") == request_id && !json_member(params, "redirectResponse")) {
      const Json* request = json_member(params, "request");
      table_.apply_page_load(id, request ? string_member(*request, "url") : std::string(), false);
      found.load_pending = true;
    }
  } else if (method == "Page.frameNavigated") {
    const Json* frame = json_member(params, "frame");
    if (frame && !json_member(*frame, "parentId")) {
      const std::string unreachable = string_member(*frame, "unreachableUrl");
      found.committed_url = unreachable.empty() ? string_member(*frame, "url") : unreachable;
    }
  } else if (method == "Page.frameStoppedLoading") {
    // Only a load this session saw start finishes: the blank page the
    // window was created with stops loading without one.
    if (string_member(params, "frameId") == found.target_id && found.load_pending) {
      found.load_pending = false;
      table_.apply_page_load(id, found.committed_url, true);
    }
    return;
  }

  if (!is_captured_event(method)) return;
  BrowserSessionEntry* entry = table_.find(id);
  if (!entry) return;
  const auto announcement = ingest_cdp_event(entry->record, entry->capture, method, params, wall_clock_millis());
  if (announcement) announce(entry->record.owner_window_id, *announcement);
}

void BrowserEngine::announce(const std::string& owner, const BrowserNavigationEvent& event) {
  if (!host_.window_exists(owner)) return;
  host_.emit_all(kDiagnosticsChangedEvent, to_json(event));
}

void BrowserEngine::schedule_navigation(const std::string& session_id, const std::string& address,
                                        NavigationFailure on_failure) {
  // Queued from a worker, so it runs in a later turn of the main loop, after
  // the open has answered.
  task_pool().spawn([weak = weak_from_this(), session_id, address, on_failure] {
    run_on_main([weak, session_id, address, on_failure] {
      const auto engine = weak.lock();
      if (!engine) return;
      try {
        engine->table_.navigate_browser_session_by_id(session_id, address);
      } catch (const std::exception& failure) {
        if (on_failure == NavigationFailure::CloseSession) {
          log::warn(log::kLib, "não foi possível iniciar a navegação do browser isolado", {{"error", failure.what()}});
          engine->table_.close_browser_sessions(std::string(kBrowserWindowPrefix) + session_id);
        } else {
          log::warn(log::kLib, "não foi possível reutilizar a sessão para o popup", {{"error", failure.what()}});
        }
      }
    });
  });
}

}  // namespace qv::browser

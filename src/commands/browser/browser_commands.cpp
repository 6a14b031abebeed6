#include "commands/browser/browser_commands.h"

#include <exception>
#include <optional>
#include <string>

#include "browser/capture.h"
#include "browser/engine.h"
#include "browser/page_reading.h"
#include "devtools/connection.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "json/parse.h"
#include "shell/app.h"
#include "shell/window_registry.h"
#include "state/app_state.h"
#include "text/unicode.h"
#include "url/url.h"

namespace qv {
namespace {

using browser::BrowserEngine;
using browser::BrowserSessionTable;

BrowserEngine& engine_of(CommandContext& ctx) {
  const std::shared_ptr<AppState>& state = ctx.app().state;
  // Start-up builds the browser before any window can call.
  if (!state || !state->get<BrowserEngine>()) throw internal_error("perfil WebView2 do navegador não inicializado");
  return *state->get<BrowserEngine>();
}

// A page call that the browser refused or did not answer in time.
template <class F>
void call_webview(F&& call) {
  try {
    call();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& failure) {
    throw internal_error(failure);
  }
}

using WebviewAction = void (browser::Webview::*)();

CommandBody webview_command(WebviewAction action) {
  return [action](CommandContext& ctx, const json::CommandArgs& args) -> Json {
    auto id = args.get<std::string>("browserSessionId");
    BrowserEngine& engine = engine_of(ctx);
    // The table is left before the page is called.
    const auto webview = engine.run_operation(
        [id, window = ctx.window_label()](BrowserSessionTable& table) { return table.session_webview(id, window); });
    call_webview([&] { ((*webview).*action)(); });
    return nullptr;
  };
}

Json cdp(CommandContext& ctx, const std::string& id, const std::string& method, Json params) {
  return engine_of(ctx).run_cdp_command(ctx.window_label(), id, method, std::move(params));
}

// A session opened from a workspace window belongs to that window's
// workspace (its server folder, else its local path) and its profile.
browser::BrowserSessionOptions session_options_of(CommandContext& ctx) {
  browser::BrowserSessionOptions options;
  const std::optional<WindowContext> context = find_window_context(ctx.registry(), ctx.window_label());
  if (!context) return options;
  if (context->remote_workspace_path) {
    options.workspace_id = context->remote_workspace_path;
  } else if (context->open_path) {
    options.workspace_id = context->open_path->path;
  }
  options.profile_id = context->selected_profile_id;
  return options;
}

Json open_browser_url(CommandContext& ctx, const json::CommandArgs& args) {
  const auto text = args.get<std::string>("url");
  // An address pasted with blanks around it (a no-break space, an
  // ideographic space) is still the address.
  const url::UrlResult parsed = url::parse_url(text::trim_white_space(text));
  if (!parsed) throw validation_error("Informe um endereço HTTP ou HTTPS válido.");
  if (parsed->scheme() != "http" && parsed->scheme() != "https") throw validation_error(browser::kOnlyWebAddresses);
  engine_of(ctx).open_session(ctx.window_label(), parsed->href(), session_options_of(ctx));
  return nullptr;
}

Json get_selected_element(CommandContext& ctx, const json::CommandArgs& args) {
  auto id = args.get<std::string>("browserSessionId");
  BrowserEngine& engine = engine_of(ctx);
  const auto node = engine.run_operation(
      [id, window = ctx.window_label()](BrowserSessionTable& table) { return table.read_selected_node(id, window); });
  if (!node) return nullptr;
  try {
    cdp(ctx, id, "Overlay.setInspectMode", Json{{"mode", "none"}});
  } catch (const AppError&) {
    // The pick is described whether or not the highlight went away.
  }
  const Json described = cdp(ctx, id, "DOM.describeNode", Json{{"backendNodeId", *node}});
  const Json accessibility =
      cdp(ctx, id, "Accessibility.getPartialAXTree", Json{{"backendNodeId", *node}, {"fetchRelatives", false}});
  std::optional<Json> box;
  try {
    box = cdp(ctx, id, "DOM.getBoxModel", Json{{"backendNodeId", *node}});
  } catch (const AppError&) {
    // No box model: the element has no bounds, the rest is still described.
  }
  return browser::describe_selected_element(*node, described, accessibility, box);
}

}  // namespace

void register_browser_commands(CommandTable& table) {
  // A closing workbench window takes its browser sessions with it, at once.
  table.add_window_release(WindowReleaseStage::Immediate, [](App& app, const std::string& window) {
    if (!app.state) return;
    if (const auto& engine = app.state->get<BrowserEngine>()) engine->close_window_sessions(window);
  });

  table.add("open_browser_url", CommandMode::Async, open_browser_url);

  table.add("browser_list_sessions", CommandMode::Async, [](CommandContext& ctx, const json::CommandArgs&) -> Json {
    const auto sessions = engine_of(ctx).run_operation(
        [window = ctx.window_label()](BrowserSessionTable& table) { return table.list_browser_sessions(window); });
    return browser::to_json(sessions);
  });

  table.add("browser_get_diagnostics", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto id = args.get<std::string>("browserSessionId");
              // The copy is taken on the main thread; its JSON is written here.
              const auto capture =
                  engine_of(ctx).run_operation([id, window = ctx.window_label()](BrowserSessionTable& table) {
                    return table.build_browser_diagnostics(id, window);
                  });
              return browser::to_json(capture);
            });

  table.add("browser_clear_diagnostics", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto id = args.get<std::string>("browserSessionId");
              engine_of(ctx).run_operation([id, window = ctx.window_label()](BrowserSessionTable& table) {
                table.clear_browser_diagnostics(id, window);
              });
              return nullptr;
            });

  table.add("browser_set_preserve_log", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto id = args.get<std::string>("browserSessionId");
              const bool preserve = args.get<bool>("preserveLog");
              engine_of(ctx).run_operation([id, window = ctx.window_label(), preserve](BrowserSessionTable& table) {
                table.set_browser_preserve_log(id, window, preserve);
              });
              return nullptr;
            });

  table.add("browser_go_back", CommandMode::Async, webview_command(&browser::Webview::go_back));
  table.add("browser_go_forward", CommandMode::Async, webview_command(&browser::Webview::go_forward));
  table.add("browser_reload", CommandMode::Async, webview_command(&browser::Webview::reload));
  table.add("browser_open_devtools", CommandMode::Async, webview_command(&browser::Webview::open_devtools));

  table.add("browser_get_performance", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto id = args.get<std::string>("browserSessionId");
              return browser::reduce_performance_metrics(cdp(ctx, id, "Performance.getMetrics", Json::object()));
            });

  table.add("browser_get_dom_outline", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto id = args.get<std::string>("browserSessionId");
              return browser::reduce_dom_outline(cdp(ctx, id, "Accessibility.getFullAXTree", Json::object()));
            });

  table.add("browser_capture_screenshot", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto id = args.get<std::string>("browserSessionId");
              const Json answer = cdp(ctx, id, "Page.captureScreenshot", json::parse(browser::screenshot_parameters()));
              return browser::screenshot_result(answer, id, browser::wall_clock_millis());
            });

  table.add("browser_start_element_selection", CommandMode::Async,
            [](CommandContext& ctx, const json::CommandArgs& args) -> Json {
              auto id = args.get<std::string>("browserSessionId");
              cdp(ctx, id, "Overlay.setInspectMode", browser::element_pick_configuration());
              return nullptr;
            });

  table.add("browser_get_selected_element", CommandMode::Async, get_selected_element);
}

}  // namespace qv

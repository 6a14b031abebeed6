#include "shell/window_events.h"

#include "errors/app_error.h"
#include "logging/log.h"
#include "runtime/main_thread.h"
#include "runtime/task_pool.h"
#include "runtime/waits.h"
#include "tray/tray.h"

namespace qv {
namespace {

void release_at_once(App& app, const std::string& label) {
  for (const WindowReleaseStep& step : app.window_release_steps(WindowReleaseStage::Immediate)) {
    try {
      step(app, label);
    } catch (const AppError& error) {
      log::warn(log::kLib, "falha ao limpar terminais locais da janela",
                {{"window_label", label}, {"error", error.message}});
    } catch (const std::exception& failure) {
      log::warn(log::kLib, "falha ao limpar terminais locais da janela",
                {{"window_label", label}, {"error", failure.what()}});
    }
  }
}

}  // namespace

bool is_browser_window(std::string_view label) { return label.starts_with(kBrowserWindowPrefix); }

void bring_window_to_front(App& app, std::string_view label) {
  ShellHost& host = app.host();
  host.show_window(label);
  host.unminimize_window(label);
  host.focus_window(label);
}

void refocus_window_later(App& app, std::string label) {
  main_thread().post_delayed(kRefocusDelay.get(), [&app, alive = app.lifetime(), label = std::move(label)] {
    if (!alive.expired()) bring_window_to_front(app, label);
  });
}

void cleanup_closed_window(App& app, std::string label) {
  task_pool().spawn([&app, label = std::move(label)] {
    for (const WindowReleaseStage stage : {WindowReleaseStage::BeforeSessions, WindowReleaseStage::Sessions,
                                           WindowReleaseStage::AfterSessions, WindowReleaseStage::AgentState}) {
      for (const WindowReleaseStep& step : app.window_release_steps(stage)) {
        // A failing step never stops the later ones.
        try {
          step(app, label);
        } catch (...) {
        }
      }
    }
  });
}

void handle_window_event(App& app, const std::string& label, const WindowEvent& event) {
  if (is_browser_window(label)) {
    // The embedded browser's own handling of its windows is registered by the
    // browser area; with no browser sessions there is nothing to resize or close.
    return;
  }
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested:
      bring_window_to_front(app, label);
      refocus_window_later(app, label);
      return;
    case WindowEvent::Kind::Destroyed:
      if (app.windows) {
        remove_window_context(*app.windows, label);
        refresh_tray_icon(app.host(), app.windows->hidden);
      }
      release_at_once(app, label);
      cleanup_closed_window(app, label);
      return;
    case WindowEvent::Kind::Resized:
    case WindowEvent::Kind::Other:
      return;
  }
}

}  // namespace qv

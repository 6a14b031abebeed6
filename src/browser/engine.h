// The embedded browser: a Chromium of its own (started on the first open, on
// the "browser-profile" folder, so cookies and storage outlive sessions and
// never mix with the application windows' profile), its sessions' table on
// the main thread, and the roads to it from command tasks: a main-thread job
// with a one-shot reply, and a DevTools call bounded by the connection's wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "browser/sessions.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json_fwd.h"
#include "runtime/main_thread.h"
#include "runtime/oneshot.h"

namespace qv {
class ShellHost;
namespace devtools {
class BrowserProcess;
struct Event;
}  // namespace devtools
}  // namespace qv

namespace qv::browser {

inline constexpr std::string_view kOperationInterrupted = "a operação do navegador foi interrompida";
inline constexpr std::string_view kCdpInterrupted = "a captura CDP foi interrompida";
inline constexpr std::string_view kDiagnosticsChangedEvent = "browser://diagnostics-changed";

class BrowserEngine : public std::enable_shared_from_this<BrowserEngine> {
 public:
  // Nothing starts here: the browser waits for the first open.
  BrowserEngine(std::filesystem::path profile_dir, ShellHost& host);
  // Asks the browser to close, so its profile is written out.
  ~BrowserEngine();
  BrowserEngine(const BrowserEngine&) = delete;
  BrowserEngine& operator=(const BrowserEngine&) = delete;

  // Main thread only.
  BrowserSessionTable& table() { return table_; }

  // Opens a session of `owner` on an http or https address (a command task;
  // never the main thread): its window and page, capture and guards, and the
  // first navigation queued for later.
  BrowserSession open_session(const std::string& owner, const std::string& address,
                              const BrowserSessionOptions& options);

  // Runs `op` with the table on the main thread and hands its value or
  // AppError back; waits without a limit, since the job is short.
  template <class F>
  auto run_operation(F op) -> std::invoke_result_t<F&, BrowserSessionTable&>;

  // One DevTools method on the page of a session `window` owns; waits at most
  // the connection's call limit, and a reply that comes later is dropped.
  Json run_cdp_command(const std::string& window, const std::string& session_id, const std::string& method,
                       Json params);

  // Main thread: every session a closing workbench window opened.
  void close_window_sessions(const std::string& owner);

  // Whether a browser process is running (for tests of the lazy start).
  bool browser_running() const;

 private:
  std::shared_ptr<devtools::BrowserProcess> ensure_browser();
  void on_browser_closed(std::uint64_t generation);
  // Main thread: one event of the browser, in arrival order.
  void handle_event(const devtools::Event& event);
  void handle_page_event(BrowserSessionEntry& entry, const devtools::Event& event);
  void announce(const std::string& session_id, const BrowserNavigationEvent& event);
  // What a failed first navigation does: a new session that never loaded
  // its page is closed; a session reused for a popup keeps its page.
  enum class NavigationFailure { CloseSession, KeepSession };
  void schedule_navigation(const std::string& session_id, const std::string& address, NavigationFailure on_failure);

  const std::filesystem::path profile_dir_;
  ShellHost& host_;
  BrowserSessionTable table_;
  // Main thread: the windows sessions' pages opened, until they are gone.
  std::unordered_set<std::string> popups_;

  mutable std::mutex process_mutex_;
  std::shared_ptr<devtools::BrowserProcess> process_;
  std::uint64_t generation_ = 0;
  bool process_dead_ = false;
};

template <class F>
auto BrowserEngine::run_operation(F op) -> std::invoke_result_t<F&, BrowserSessionTable&> {
  using T = std::invoke_result_t<F&, BrowserSessionTable&>;
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Reply = std::variant<Value, AppError>;
  auto [promise, future] = OneShot<Reply>::make();
  run_on_main([self = weak_from_this(), promise = std::move(promise), op = std::move(op)]() mutable {
    const auto engine = self.lock();
    // An engine that is gone answers nothing: the waiting side sees the
    // dropped reply.
    if (!engine) return;
    try {
      if constexpr (std::is_void_v<T>) {
        op(engine->table_);
        promise.set(Reply(std::in_place_index<0>, Value{}));
      } else {
        promise.set(Reply(std::in_place_index<0>, op(engine->table_)));
      }
    } catch (const AppError& error) {
      promise.set(Reply(std::in_place_index<1>, error));
    } catch (const std::exception& failure) {
      promise.set(Reply(std::in_place_index<1>, internal_error(failure)));
    }
  });
  std::optional<Reply> reply = future.wait();
  if (!reply) throw internal_error(kOperationInterrupted);
  if (reply->index() == 1) throw std::get<1>(std::move(*reply));
  if constexpr (!std::is_void_v<T>) return std::get<0>(std::move(*reply));
}

}  // namespace qv::browser

// The API client's WebSocket sessions: opening a connection for a prepared
// request, the registry of live sessions, and the traffic of each session
// reported as events to the window that opened it.
//
// Every connection of every session lives on one I/O thread owned by
// ApiWebSocketRuntime, and a session's work there runs under its own lock.
// A short text for an idle session is written by its sender under that lock;
// anything else reaches the session through its bounded command queue. Either
// way its writes start one at a time and never interleave. Beast and Asio
// stay inside websocket.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiclient/model.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"

namespace qv {

inline constexpr std::string_view kApiWebSocketEventName = "api://websocket";

// Delivers one event to the window that opened the session; a failed
// delivery is dropped by the emitter.
using ApiWebSocketEmitter = std::function<void(const ApiWebSocketEvent&)>;

using ApiHeaderPairs = std::vector<std::pair<std::string, std::string>>;

// What the opening handshake is made of, taken from the prepared request.
struct ApiWebSocketHandshake {
  std::string scheme;              // as parsed: "ws" and "wss" open, anything else is refused
  std::string host;                // as the URL writes it (IPv6 literals in brackets)
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string target;              // path and query, never the fragment
  ApiHeaderPairs headers;
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::vector<std::string> unresolved_variables;
};

// An open's cancellation, registered by the caller under "websocket:" + id in
// the API executions registry; `release` removes the key again when dropped.
struct ApiWebSocketCancelKey {
  CancellationToken token;
  std::shared_ptr<void> release;
};

struct ApiWebSocketOpenRequest {
  std::string session_id;
  std::string window;  // the opening window: it alone may address the session
  ApiWebSocketEmitter emit;
  // Bounds name resolution, TCP, TLS and the opening handshake together.
  std::chrono::milliseconds connect_timeout{30'000};
  std::function<ApiWebSocketCancelKey()> register_cancel;
  // Prepares the request (may fetch an OAuth2 token); the token is the
  // open's cancellation. Throws AppError.
  std::function<ApiWebSocketHandshake(const CancellationToken&)> prepare;
};

inline constexpr std::size_t kApiWebSocketSessionCap = 8;
inline constexpr std::size_t kApiWebSocketCommandCapacity = 32;
inline constexpr std::size_t kApiWebSocketMessageLimit = 1'048'576;
// "websocket:" + id, the open's key in the executions registry.
std::string api_websocket_cancel_key(std::string_view session_id);

class ApiWebSocketRuntime {
 public:
  // How long a closed session waits for the server's answering Close before
  // dropping the connection; the session has ended for everyone already.
  static constexpr NamedWait kCloseLinger{"api_websocket.close_linger", std::chrono::seconds(5)};

  ApiWebSocketRuntime();
  // Ends every session (without events) and joins the I/O thread.
  ~ApiWebSocketRuntime();
  ApiWebSocketRuntime(const ApiWebSocketRuntime&) = delete;
  ApiWebSocketRuntime& operator=(const ApiWebSocketRuntime&) = delete;

  // Trusts `ca_file` beside the system's authorities for later opens (the
  // test tool's setting, for servers with test certificates).
  void trust_test_authority(const std::filesystem::path& ca_file);

  // Opens, registers and announces a session, then starts its traffic.
  // Opens run one at a time. Throws AppError; a failed open leaves nothing
  // registered and emits nothing.
  void open(ApiWebSocketOpenRequest request);

  // Queue a text or a close for the window's live session, waiting for room.
  // Throws the not-found error when the id is not a live session of `window`.
  void send_text(std::string_view session_id, std::string_view window, std::string text);
  // The same without waiting: false, and `text` left as it was, when the
  // queue has no room now (or others wait for room before it).
  bool try_send_text(std::string_view session_id, std::string_view window, std::string& text);
  // False when the id is not a live session of `window` (the caller may then
  // cancel a pending open).
  bool close(std::string_view session_id, std::string_view window);

  // Closes every live session of a window that went away.
  void close_window_sessions(std::string_view window);

  std::size_t live_sessions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The not-found error of a session id ("sessão WebSocket").
[[noreturn]] void throw_api_websocket_not_found();

}  // namespace qv

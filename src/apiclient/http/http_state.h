// The API client's HTTP side that lives as long as the application: the two
// HTTP clients requests go through, and the registry of running executions
// that the UI can cancel by the id it chose.
//
// One client validates server certificates, the other accepts any; each has
// its own connections, and both keep their cookies in one in-memory jar, so
// a cookie set through either is sent through the other. Neither follows
// redirects (the execution does) nor has a time limit of its own (each
// request carries one). Clearing the cookies replaces the pair with a new
// one around a new, empty jar; requests already running finish on the
// clients they took, and the old jar goes with the last of them.
//
// An execution belongs to the window that started it: only that window may
// cancel it, and closing the window cancels it. The WebSocket sessions live
// here too, on their own I/O thread, started on first use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "curl_transport/transport.h"
#include "runtime/cancellation.h"
#include "runtime/named_thread.h"
#include "runtime/sync.h"

namespace qv {

inline constexpr std::string_view kApiClientsLockPoisoned = "lock dos clientes HTTP envenenado";
inline constexpr std::string_view kApiExecutionsLockPoisoned = "lock de execuções envenenado";

struct ApiHttpClients {
  std::shared_ptr<http::Client> verifying;
  std::shared_ptr<http::Client> accepting;
};

// A fresh pair around one new, empty cookie jar. `extra_ca_file`
// (empty for none) is an authority trusted beside the system's: only the
// headless test tool sets it, for servers with test certificates.
ApiHttpClients new_api_http_client_cache(const std::filesystem::path& extra_ca_file = {});

class ApiWebSocketRuntime;

class ApiHttpState {
 public:
  explicit ApiHttpState(std::filesystem::path extra_ca_file = {});
  // Ends the WebSocket sessions and joins their thread.
  ~ApiHttpState();
  ApiHttpState(const ApiHttpState&) = delete;
  ApiHttpState& operator=(const ApiHttpState&) = delete;

  // The client that accepts invalid certificates when `accept_invalid`, else
  // the validating one. The handle stays usable after a reset.
  std::shared_ptr<http::Client> client(bool accept_invalid);

  // Loads libcurl and readies both clients on a thread of its own, once: the
  // API client calls this as its view opens, so that the first send does not
  // wait for the library and everything it pulls in. A failure is left for
  // that send to report.
  void prepare_in_background();

  // A new pair with a new, empty jar replaces the current one (api_clear_cookies).
  void reset_clients();

  // Trusts `ca_file` beside the system's authorities from now on (the test
  // tool's setting; the application never calls it). Replaces the clients.
  void trust_test_authority(const std::filesystem::path& ca_file);

  // The WebSocket sessions, started with the first call.
  ApiWebSocketRuntime& websockets();

  // Removes its key from the registry when destroyed, whatever token is then
  // stored under it.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class ApiHttpState;
    Registration(ApiHttpState* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    ApiHttpState* owner_ = nullptr;
    std::string key_;
  };

  // Registers `token` under `key` for `window`. An earlier token under the
  // same key is dropped without being cancelled.
  Registration register_execution(std::string key, std::string window, CancellationToken token);

  // Cancels the execution under `key` when `window` started it; true then.
  // The entry stays until its owner ends.
  bool cancel_execution(std::string_view key, std::string_view window);

  // Cancels every execution `window` started and ends its WebSocket
  // sessions (the window closed).
  void cancel_window(std::string_view window);

 private:
  struct Execution {
    CancellationToken token;
    std::string window;
  };

  void release(const std::string& key);

  std::filesystem::path extra_ca_file_;
  Guarded<ApiHttpClients> clients_{std::string(kApiClientsLockPoisoned)};
  Guarded<std::unordered_map<std::string, Execution>> executions_{std::string(kApiExecutionsLockPoisoned)};
  // Made on first use: its thread and the system authorities it loads are
  // not needed before a session opens.
  std::mutex websockets_mutex_;
  std::unique_ptr<ApiWebSocketRuntime> websockets_;
  // Last, so that the thread is joined before the rest goes.
  std::once_flag preparing_once_;
  NamedThread preparing_;
};

}  // namespace qv

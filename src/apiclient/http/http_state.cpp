#include "apiclient/http/http_state.h"

#include <exception>
#include <system_error>
#include <utility>

#include "apiclient/websocket.h"
#include "errors/error_mapping.h"

namespace qv {
namespace {

// A client that keeps its cookies in `jar`.
std::shared_ptr<http::Client> build_api_http_client(std::shared_ptr<http::CookieJar> jar, bool accept_invalid,
                                                    const std::filesystem::path& extra_ca_file) {
  http::ClientOptions options;
  options.extra_ca_file = extra_ca_file;
  options.accept_invalid_certificates = accept_invalid;
  options.cookie_jar = std::move(jar);
  options.exact_headers = true;
  try {
    return std::make_shared<http::Client>(std::move(options));
  } catch (const std::exception& failure) {
    throw internal_error(failure);
  }
}

}  // namespace

ApiHttpClients new_api_http_client_cache(const std::filesystem::path& extra_ca_file) {
  const auto jar = std::make_shared<http::CookieJar>();
  ApiHttpClients clients;
  clients.verifying = build_api_http_client(jar, false, extra_ca_file);
  clients.accepting = build_api_http_client(jar, true, extra_ca_file);
  return clients;
}

ApiHttpState::ApiHttpState(std::filesystem::path extra_ca_file) : extra_ca_file_(std::move(extra_ca_file)) {
  *clients_.lock() = new_api_http_client_cache(extra_ca_file_);
}

std::shared_ptr<http::Client> ApiHttpState::client(bool accept_invalid) {
  const auto clients = clients_.lock();
  return accept_invalid ? clients->accepting : clients->verifying;
}

void ApiHttpState::reset_clients() {
  ApiHttpClients fresh = new_api_http_client_cache(extra_ca_file_);
  // The old pair is dropped outside the lock.
  ApiHttpClients old;
  {
    auto clients = clients_.lock();
    old = std::exchange(*clients, std::move(fresh));
  }
}

ApiHttpState::~ApiHttpState() = default;

void ApiHttpState::prepare_in_background() {
  std::call_once(preparing_once_, [this] {
    ApiHttpClients clients = *clients_.lock();
    try {
      preparing_ = NamedThread("qv-http-prepare", [clients = std::move(clients)] {
        try {
          clients.verifying->prepare();
          clients.accepting->prepare();
        } catch (const std::exception&) {
          // Left for the first send, which tries again and reports it.
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the first send loads the library itself.
    }
  });
}

void ApiHttpState::trust_test_authority(const std::filesystem::path& ca_file) {
  std::lock_guard lock(websockets_mutex_);
  extra_ca_file_ = ca_file;
  reset_clients();
  if (websockets_) websockets_->trust_test_authority(ca_file);
}

ApiWebSocketRuntime& ApiHttpState::websockets() {
  std::lock_guard lock(websockets_mutex_);
  if (!websockets_) {
    websockets_ = std::make_unique<ApiWebSocketRuntime>();
    if (!extra_ca_file_.empty()) websockets_->trust_test_authority(extra_ca_file_);
  }
  return *websockets_;
}

ApiHttpState::Registration::Registration(Registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

ApiHttpState::Registration& ApiHttpState::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release(key_);
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

ApiHttpState::Registration::~Registration() {
  if (owner_ != nullptr) owner_->release(key_);
}

ApiHttpState::Registration ApiHttpState::register_execution(std::string key, std::string window,
                                                             CancellationToken token) {
  Execution dropped;
  {
    auto executions = executions_.lock();
    auto& slot = (*executions)[key];
    dropped = std::exchange(slot, Execution{std::move(token), std::move(window)});
  }
  return Registration(this, std::move(key));
}

void ApiHttpState::release(const std::string& key) {
  Execution dropped;
  try {
    auto executions = executions_.lock();
    const auto found = executions->find(key);
    if (found == executions->end()) return;
    dropped = std::move(found->second);
    executions->erase(found);
  } catch (const LockPoisoned&) {
    // A destructor cannot report it; the next use of the registry does.
  }
}

bool ApiHttpState::cancel_execution(std::string_view key, std::string_view window) {
  CancellationToken token;
  {
    auto executions = executions_.lock();
    const auto found = executions->find(std::string(key));
    if (found == executions->end() || found->second.window != window) return false;
    token = found->second.token;
  }
  // Fired outside the lock: the callbacks wake the transfer's thread.
  token.cancel();
  return true;
}

void ApiHttpState::cancel_window(std::string_view window) {
  std::vector<CancellationToken> tokens;
  {
    auto executions = executions_.lock();
    for (const auto& [key, execution] : *executions) {
      if (execution.window == window) tokens.push_back(execution.token);
    }
  }
  for (const CancellationToken& token : tokens) token.cancel();
  std::lock_guard lock(websockets_mutex_);
  if (websockets_) websockets_->close_window_sessions(window);
}

}  // namespace qv

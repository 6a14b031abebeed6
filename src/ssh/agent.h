// The SSH agent as authentication uses it: a client of the agent socket
// ($SSH_AUTH_SOCK) that lists its identities, and a proxy that stands between
// the SSH library and the agent. The proxy shows the library exactly one
// identity at a time, lets through only signatures of that identity, and
// records whether the agent signed or refused, so that a refused signature
// is told apart from a key the server rejected.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/transport.h"
#include "runtime/named_thread.h"

namespace qv {

class AgentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A public key or an OpenSSH certificate (its wire blob) with its comment.
struct AgentIdentity {
  std::string blob;
  std::string comment;
};

// Connects to the agent's Unix socket; none when it cannot be reached.
std::optional<UniqueFd> connect_agent(const std::string& socket_path);

// One request and its answer (payloads without the length prefix). Throws
// AgentError when the exchange fails.
std::string agent_exchange(int fd, std::string_view request);

// The agent's identities in its order. A reply other than the identities
// answer counts as none; a failed exchange or a malformed answer throws
// AgentError.
std::vector<AgentIdentity> list_agent_identities(int fd);

class AgentProxy {
 public:
  enum class SignOutcome { None, Signed, Refused };

  // Serves the library's end of a socket pair, relaying signatures to the
  // agent behind `agent`.
  explicit AgentProxy(UniqueFd agent);
  ~AgentProxy();
  AgentProxy(const AgentProxy&) = delete;
  AgentProxy& operator=(const AgentProxy&) = delete;

  // The descriptor for the library (ssh_set_agent_socket); it takes it over.
  int release_library_end() { return library_end_.release(); }

  // The identity the next listing shows; clears the sign outcome.
  void offer(const AgentIdentity& identity);
  SignOutcome sign_outcome();

 private:
  void serve();
  std::string answer(std::string_view request);

  UniqueFd agent_;
  UniqueFd library_end_;
  UniqueFd proxy_end_;
  UniqueFd stop_;
  std::mutex mutex_;
  std::optional<AgentIdentity> offered_;
  SignOutcome outcome_ = SignOutcome::None;
  NamedThread thread_;
};

}  // namespace qv

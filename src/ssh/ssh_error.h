// Failures of SSH connections and channels as the SSH area raises them. They
// become AppError where a command meets them: SshError through
// app_error_from_ssh, a missed deadline through timeout_error.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "errors/error_mapping.h"
#include "runtime/deadline.h"

struct ssh_session_struct;

namespace qv {

// A failure of the SSH library or of the connection under it.
class SshError : public std::runtime_error {
 public:
  SshError(SshFailureKind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
  SshFailure failure() const { return SshFailure{kind, what()}; }

  SshFailureKind kind;
};

// A wait that reached its deadline.
class SshTimeout : public std::runtime_error {
 public:
  SshTimeout() : std::runtime_error("prazo esgotado") {}
};

// A wait ended by its cancellation token.
class SshCanceled : public std::runtime_error {
 public:
  SshCanceled() : std::runtime_error("operação cancelada") {}
};

// Classifies the library's last error on `session`: a session that is no
// longer connected is Disconnected, a library time-out ConnectionTimeout, a
// refusal before authentication NotAuthenticated; the rest Other. The text is
// the library's own, prefixed with `context`.
SshFailure ssh_failure_of(ssh_session_struct* session, const std::string& context);

}  // namespace qv

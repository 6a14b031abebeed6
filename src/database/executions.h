// Running statement executions and script runs by (connection key,
// execution id), each with the token that cancels it. A registration lives as
// long as its execution and removes itself, whatever the outcome.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "database/manager.h"
#include "runtime/cancellation.h"

namespace qv {

// 1 to 128 bytes, each an ASCII letter, a digit, "-", "." or "_".
bool is_valid_execution_id(std::string_view id);

class DbExecutionRegistration {
 public:
  DbExecutionRegistration(DbExecutionRegistry& registry, DbConnectionKey scope_key, std::string execution_id,
                          CancellationToken token)
      : registry_(&registry), scope_key_(std::move(scope_key)), execution_id_(std::move(execution_id)),
        token_(std::move(token)) {}
  DbExecutionRegistration(DbExecutionRegistration&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), scope_key_(std::move(other.scope_key_)),
        execution_id_(std::move(other.execution_id_)), token_(other.token_) {}
  DbExecutionRegistration& operator=(DbExecutionRegistration&&) = delete;
  DbExecutionRegistration(const DbExecutionRegistration&) = delete;
  DbExecutionRegistration& operator=(const DbExecutionRegistration&) = delete;
  // Cancels the token (waking whatever still waits on it) and removes the
  // entry, unless a disconnect already replaced it.
  ~DbExecutionRegistration();

  const CancellationToken& token() const { return token_; }

 private:
  DbExecutionRegistry* registry_;
  DbConnectionKey scope_key_;
  std::string execution_id_;
  CancellationToken token_;
};

// Throws the validation errors "Identificador de execução inválido." and
// "Esta execução já está ativa. Aguarde ou cancele antes de tentar novamente.".
DbExecutionRegistration register_query_execution(DbExecutionRegistry& registry, DbConnectionKey scope_key,
                                                 std::string execution_id);

// Cancels the execution registered under the key; false when there is none.
bool cancel_query_execution(DbExecutionRegistry& registry, const DbConnectionKey& scope_key,
                            const std::string& execution_id);

}  // namespace qv

#include "database/executions.h"

#include "errors/app_error.h"

namespace qv {

bool is_valid_execution_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

DbExecutionRegistration register_query_execution(DbExecutionRegistry& registry, DbConnectionKey scope_key,
                                                 std::string execution_id) {
  if (!is_valid_execution_id(execution_id)) throw validation_error("Identificador de execução inválido.");
  CancellationToken token;
  {
    std::lock_guard lock(registry.mutex);
    const bool added = registry.entries.try_emplace({scope_key, execution_id}, token).second;
    if (!added) {
      throw validation_error("Esta execução já está ativa. Aguarde ou cancele antes de tentar novamente.");
    }
  }
  return DbExecutionRegistration(registry, std::move(scope_key), std::move(execution_id), std::move(token));
}

DbExecutionRegistration::~DbExecutionRegistration() {
  if (!registry_) return;
  token_.cancel();
  // After a disconnect the id may already belong to a new execution, whose
  // token is not cancelled: only a cancelled entry is this one (or one that
  // is ending anyway).
  std::lock_guard lock(registry_->mutex);
  const auto it = registry_->entries.find({scope_key_, execution_id_});
  if (it != registry_->entries.end() && it->second.is_cancelled()) registry_->entries.erase(it);
}

bool cancel_query_execution(DbExecutionRegistry& registry, const DbConnectionKey& scope_key,
                            const std::string& execution_id) {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(registry.mutex);
    const auto it = registry.entries.find({scope_key, execution_id});
    if (it != registry.entries.end()) token = it->second;
  }
  if (!token) return false;
  token->cancel();
  return true;
}

}  // namespace qv

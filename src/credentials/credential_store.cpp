#include "credentials/credential_store.h"

namespace qv {
std::optional<SecretString> InMemoryCredentialStore::read(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(entry.target_name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void InMemoryCredentialStore::write(const CredentialEntry& entry, const SecretString& secret) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(entry.target_name, secret);
}

void InMemoryCredentialStore::remove(const CredentialEntry& entry) {
  std::lock_guard lock(mutex_);
  entries_.erase(entry.target_name);
}

std::size_t InMemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qv

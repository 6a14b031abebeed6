#include "credentials/credential_store.h"

namespace qv {
namespace {

std::mutex factory_mutex;
CredentialStoreFactory installed_factory;

}  // namespace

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

void set_credential_store_factory(CredentialStoreFactory factory) {
  std::lock_guard lock(factory_mutex);
  installed_factory = std::move(factory);
}

std::shared_ptr<CredentialStore> open_credential_store() {
  CredentialStoreFactory factory;
  {
    std::lock_guard lock(factory_mutex);
    factory = installed_factory;
  }
  if (factory) return factory();
  return std::make_shared<InMemoryCredentialStore>();
}

}  // namespace qv

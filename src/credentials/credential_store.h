// Where the application's secrets live: a credential store that keeps one
// secret per entry of the service "com.quorvalent.app". The program uses the
// desktop's Secret Service; tests and the headless tool use a store in memory.
//
// This header is the backend interface. The application's own access (entry
// names, size limits, profile secrets, secret transactions) is in
// credentials/secrets.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "credentials/secret_string.h"

namespace qv {

// One entry: the account text (a profile secret is "<profile id>:<kind>") and
// the target name, the account followed by "." and the service name. Entries
// are found by their target name.
struct CredentialEntry {
  std::string account;
  std::string target_name;
};

// A failure of the store itself (no session bus, no Secret Service, a locked
// or refused collection, a stored value that is not text). Its text names the
// failure and never carries a secret.
class CredentialStoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored secret, or none when the entry does not exist.
  virtual std::optional<SecretString> read(const CredentialEntry& entry) = 0;
  // Creates or replaces the entry.
  virtual void write(const CredentialEntry& entry, const SecretString& secret) = 0;
  // Deletes the entry; an entry that does not exist counts as deleted.
  virtual void remove(const CredentialEntry& entry) = 0;
};

// Entries in this process's memory, gone when it ends. Thread-safe.
class InMemoryCredentialStore : public CredentialStore {
 public:
  std::optional<SecretString> read(const CredentialEntry& entry) override;
  void write(const CredentialEntry& entry, const SecretString& secret) override;
  void remove(const CredentialEntry& entry) override;

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SecretString> entries_;
};

// The Secret Service of the session bus (GNOME Keyring, KWallet, KeePassXC),
// through libsecret, in the default collection.
std::shared_ptr<CredentialStore> make_secret_service_credential_store();

// Opens the store an application keeps its secrets in, once, at start-up.
using CredentialStoreFactory = std::function<std::shared_ptr<CredentialStore>()>;

}  // namespace qv

// The application's only access to its secrets: entry names under the
// service "com.quorvalent.app", the store's size limits, the secrets of
// connection profiles and the secret transaction.
//
// Every failure of the store is thrown as the AppError of kind
// credential_store (app_error_from_credential_store); a missing entry is not
// a failure: reading gives none, deleting has nothing to delete. Every secret
// handed to a write is wiped whatever the outcome, and nothing here logs or
// puts a secret in an error text.
//
// The store in use is the one the profile store holds
// (ProfileStore::credentials() in profiles/profile_store.h).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/credential_store.h"
#include "credentials/secret_string.h"

namespace qv {

inline constexpr std::string_view kCredentialService = "com.quorvalent.app";

// Limits of the store, checked before it is called.
inline constexpr std::size_t kMaxCredentialAccountBytes = 513;
inline constexpr std::size_t kMaxCredentialTargetBytes = 32767;
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;  // 2,560 bytes as UTF-16

// The kinds of secret a profile has, in this order wherever all are named.
enum class ProfileSecretKind { Password, Passphrase, AwsSecretKey, DatabasePassword };

inline constexpr std::array kProfileSecretKinds{ProfileSecretKind::Password, ProfileSecretKind::Passphrase,
                                                ProfileSecretKind::AwsSecretKey,
                                                ProfileSecretKind::DatabasePassword};

// "password", "passphrase", "aws_secret_key", "database_password".
std::string_view profile_secret_kind_text(ProfileSecretKind kind);

// The entry of an account; throws the credential-store error when the account
// or the target name is over its limit, or the target name is empty.
CredentialEntry credential_entry(std::string_view account);
// The account "<profile id>:<kind>".
CredentialEntry profile_secret_entry(std::string_view profile_id, ProfileSecretKind kind);

// Number of UTF-16 code units the UTF-8 text takes.
std::size_t utf16_length(std::string_view utf8);

// ---- plain access (never journaled) ---------------------------------------

std::optional<SecretString> get_secret(CredentialStore& store, std::string_view account);
void set_secret(CredentialStore& store, std::string_view account, SecretString secret);
void delete_secret(CredentialStore& store, std::string_view account);

std::optional<SecretString> get_profile_secret(CredentialStore& store, std::string_view profile_id,
                                               ProfileSecretKind kind);
void set_profile_secret(CredentialStore& store, std::string_view profile_id, ProfileSecretKind kind,
                        SecretString secret);
void delete_profile_secret(CredentialStore& store, std::string_view profile_id, ProfileSecretKind kind);
// Deletes the four kinds in their order, stopping at the first failure.
void delete_profile_secrets(CredentialStore& store, std::string_view profile_id);

// ---- secret transactions ----------------------------------------------------
//
// A transaction is an object its opener passes along to everything that
// writes secrets on its behalf, on whatever thread that runs. It journals the
// value each account had before the transaction first touched it, so that a
// caller whose store file cannot be saved puts every secret back:
//
//   SecretTransaction transaction(store);
//   transaction.set(account, std::move(secret));
//   save the store file (throws on failure: the transaction rolls back)
//   transaction.commit();
//
// One transaction is used by one thread at a time.
class SecretTransaction {
 public:
  explicit SecretTransaction(CredentialStore& store) : store_(store) {}
  // Without a commit, restores every journaled account (a restore that fails
  // is logged and the others still run); never throws.
  ~SecretTransaction();
  SecretTransaction(const SecretTransaction&) = delete;
  SecretTransaction& operator=(const SecretTransaction&) = delete;

  CredentialStore& store() const { return store_; }

  // Journals the previous value when needed (a failing read stops before
  // anything is written), then writes.
  void set(std::string_view account, SecretString secret);
  // The same for a delete.
  void remove(std::string_view account);

  // Keeps the changes: forgets the journal.
  void commit();

  // True while uncommitted and `account` has not been journaled yet.
  bool needs_journal(std::string_view account) const;

 private:
  void journal_previous_value(std::string_view account);

  CredentialStore& store_;
  std::map<std::string, std::optional<SecretString>, std::less<>> previous_;
  bool committed_ = false;
};

}  // namespace qv

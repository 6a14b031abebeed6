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
// A transaction belongs to the thread that opened it. It journals the value
// each account had before the transaction first touched it, so that a caller
// whose store file cannot be saved puts every secret back:
//
//   SecretTransaction transaction(store);
//   set_secret_in_transaction(store, account, std::move(secret));
//   save the store file (throws on failure: the transaction rolls back)
//   transaction.commit();

// Opens the calling thread's transaction on `store`. A thread with an open
// transaction cannot open another (an internal fault).
void begin_secret_transaction(CredentialStore& store);
// True only with an open transaction that has not journaled `account` yet.
bool secret_transaction_needs_journal(std::string_view account);
// Journals the previous value of `account`; discarded without a transaction.
void record_secret_previous_value(std::string_view account, std::optional<SecretString> previous);
// Commits: forgets the journal and closes the transaction.
void end_secret_transaction();
// With `committed` false, closes the transaction and restores every journaled
// account (a restore that fails is logged and the others still run); never
// throws. With `committed` true it does nothing.
void rollback_secret_transaction(bool committed) noexcept;
bool secret_transaction_open();

// Journals the previous value when needed (a failing read stops before
// anything is written), then writes.
void set_secret_in_transaction(CredentialStore& store, std::string_view account, SecretString secret);
// The same for a delete.
void delete_secret_in_transaction(CredentialStore& store, std::string_view account);

// Opens a transaction for its scope and rolls it back at the end of the scope
// unless commit() was called.
class SecretTransaction {
 public:
  explicit SecretTransaction(CredentialStore& store) { begin_secret_transaction(store); }
  ~SecretTransaction() { rollback_secret_transaction(committed_); }
  SecretTransaction(const SecretTransaction&) = delete;
  SecretTransaction& operator=(const SecretTransaction&) = delete;

  void commit() {
    end_secret_transaction();
    committed_ = true;
  }

 private:
  bool committed_ = false;
};

}  // namespace qv

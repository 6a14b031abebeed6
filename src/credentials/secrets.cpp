#include "credentials/secrets.h"

#include <fmt/format.h>

#include "errors/error_mapping.h"
#include "logging/log.h"

namespace qv {
namespace {

// Runs one call of the store, turning its failures into the one AppError.
template <class F>
auto call_store(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const CredentialStoreFailure& failure) {
    throw app_error_from_credential_store(failure.what());
  }
}

}  // namespace

std::string_view profile_secret_kind_text(ProfileSecretKind kind) {
  switch (kind) {
    case ProfileSecretKind::Password:
      return "password";
    case ProfileSecretKind::Passphrase:
      return "passphrase";
    case ProfileSecretKind::AwsSecretKey:
      return "aws_secret_key";
    case ProfileSecretKind::DatabasePassword:
      return "database_password";
  }
  return "password";
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte forms lie beyond the BMP
  }
  return units;
}

CredentialEntry credential_entry(std::string_view account) {
  if (account.size() > kMaxCredentialAccountBytes) {
    throw app_error_from_credential_store(
        fmt::format("conta com {} bytes excede o limite de {}", account.size(), kMaxCredentialAccountBytes));
  }
  CredentialEntry entry{std::string(account), fmt::format("{}.{}", account, kCredentialService)};
  if (entry.target_name.empty() || entry.target_name.size() > kMaxCredentialTargetBytes) {
    throw app_error_from_credential_store(fmt::format("nome de destino com {} bytes fora do limite de 1 a {}",
                                                      entry.target_name.size(), kMaxCredentialTargetBytes));
  }
  return entry;
}

CredentialEntry profile_secret_entry(std::string_view profile_id, ProfileSecretKind kind) {
  return credential_entry(fmt::format("{}:{}", profile_id, profile_secret_kind_text(kind)));
}

std::optional<SecretString> get_secret(CredentialStore& store, std::string_view account) {
  const CredentialEntry entry = credential_entry(account);
  return call_store([&] { return store.read(entry); });
}

void set_secret(CredentialStore& store, std::string_view account, SecretString secret) {
  // `secret` is wiped by its destructor on every way out of this function.
  const CredentialEntry entry = credential_entry(account);
  const std::size_t units = utf16_length(secret.view());
  if (units > kMaxSecretUtf16Units) {
    throw app_error_from_credential_store(
        fmt::format("segredo com {} unidades UTF-16 excede o limite de {}", units, kMaxSecretUtf16Units));
  }
  call_store([&] { store.write(entry, secret); });
}

void delete_secret(CredentialStore& store, std::string_view account) {
  const CredentialEntry entry = credential_entry(account);
  call_store([&] { store.remove(entry); });
}

std::optional<SecretString> get_profile_secret(CredentialStore& store, std::string_view profile_id,
                                               ProfileSecretKind kind) {
  const CredentialEntry entry = profile_secret_entry(profile_id, kind);
  return call_store([&] { return store.read(entry); });
}

void set_profile_secret(CredentialStore& store, std::string_view profile_id, ProfileSecretKind kind,
                        SecretString secret) {
  set_secret(store, profile_secret_entry(profile_id, kind).account, std::move(secret));
}

void delete_profile_secret(CredentialStore& store, std::string_view profile_id, ProfileSecretKind kind) {
  delete_secret(store, profile_secret_entry(profile_id, kind).account);
}

void delete_profile_secrets(CredentialStore& store, std::string_view profile_id) {
  for (const ProfileSecretKind kind : kProfileSecretKinds) delete_profile_secret(store, profile_id, kind);
}

SecretTransaction::~SecretTransaction() {
  if (committed_) return;
  for (auto& [account, previous] : previous_) {
    try {
      if (previous) {
        set_secret(store_, account, std::move(*previous));
      } else {
        delete_secret(store_, account);
      }
    } catch (const AppError& error) {
      log::error(log::kCredentials, "falha ao reverter segredo após erro de persistência",
                 {{"account", account}, {"error", debug_string(error)}});
    } catch (const std::exception& error) {
      log::error(log::kCredentials, "falha ao reverter segredo após erro de persistência",
                 {{"account", account}, {"error", error.what()}});
    }
  }
}

bool SecretTransaction::needs_journal(std::string_view account) const {
  return !committed_ && previous_.find(account) == previous_.end();
}

void SecretTransaction::journal_previous_value(std::string_view account) {
  if (!needs_journal(account)) return;
  std::optional<SecretString> previous = get_secret(store_, account);
  previous_.insert_or_assign(std::string(account), std::move(previous));
}

void SecretTransaction::set(std::string_view account, SecretString secret) {
  journal_previous_value(account);
  set_secret(store_, account, std::move(secret));
}

void SecretTransaction::remove(std::string_view account) {
  journal_previous_value(account);
  delete_secret(store_, account);
}

void SecretTransaction::commit() {
  previous_.clear();
  committed_ = true;
}

}  // namespace qv

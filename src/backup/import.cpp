#include "backup/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/crypto.h"
#include "credentials/secrets.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "runtime/fd_io.h"
#include "runtime/unique_fd.h"
#include "text/base64.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace {

constexpr std::string_view kExpired = "Esta importação expirou. Abra o backup novamente.";
constexpr std::string_view kCorrupted = "O backup criptografado está corrompido.";

std::string read_backup_bytes(const std::filesystem::path& path, SecretString& password) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) throw app_error_from_io(io_error_from_errno(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxBackupFileBytes) {
    password.wipe();
    throw file_too_large_error(size, kMaxBackupFileBytes);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw app_error_from_io(io_error_from_errno(errno));
  std::string bytes;
  if (const int failure = read_whole_fd(fd.get(), bytes, kMaxBackupFileBytes, static_cast<std::size_t>(size))) {
    if (failure == EFBIG) {
      // It grew past the limit after its size was checked.
      password.wipe();
      throw file_too_large_error(bytes.size(), kMaxBackupFileBytes);
    }
    throw app_error_from_io(io_error_from_errno(failure));
  }
  return bytes;
}

std::map<std::string_view, std::string_view> mapping_table(const std::vector<IdMapping>& mappings) {
  std::map<std::string_view, std::string_view> out;
  // The later mapping of a source id wins.
  for (const IdMapping& mapping : mappings) out[mapping.source_id] = mapping.target_id;
  return out;
}

std::optional<ProfileSecretKind> profile_kind(std::string_view text) {
  for (const ProfileSecretKind kind : kProfileSecretKinds) {
    if (profile_secret_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string api_secret_account(std::string_view target_id, std::string_view kind) {
  if (kind == "variable") return "apiclient-var:" + std::string(target_id);
  return "apiclient-auth:" + std::string(target_id) + ":" + std::string(kind);
}

}  // namespace

void PendingBackupImports::remove_expired(Map& entries) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::milliseconds lifetime = kBackupImportLifetime.get();
  std::erase_if(entries, [&](const auto& item) { return now - item.second.made > lifetime; });
}

std::string PendingBackupImports::add(std::string window, std::vector<BackupSecret> profile_secrets,
                                      std::vector<BackupSecret> api_secrets) {
  std::string token = text::new_uuid_v4();
  auto entries = entries_.lock();
  remove_expired(*entries);
  (*entries)[token] =
      Entry{std::move(window), std::move(profile_secrets), std::move(api_secrets), std::chrono::steady_clock::now()};
  return token;
}

BackupSecretsApplyResult PendingBackupImports::apply(CredentialStore& credentials, std::string_view window,
                                                     std::string_view token,
                                                     const std::vector<IdMapping>& profile_mappings,
                                                     const std::vector<IdMapping>& api_mappings) {
  return entries_.with([&](Map& entries) {
    remove_expired(entries);
    const auto found = entries.find(token);
    if (found == entries.end() || found->second.window != window) throw validation_error(kExpired);
    const Entry& entry = found->second;
    const auto profile_targets = mapping_table(profile_mappings);
    const auto api_targets = mapping_table(api_mappings);

    BackupSecretsApplyResult result;
    // Profile and API secrets together: a failure anywhere puts back every
    // account this call wrote, so a retry starts from where the first began.
    SecretTransaction transaction(credentials);
    for (const BackupSecret& secret : entry.profile_secrets) {
      const auto target = profile_targets.find(secret.source_id);
      const std::optional<ProfileSecretKind> kind = profile_kind(secret.kind);
      if (target == profile_targets.end() || !kind) {
        ++result.secrets_skipped;
        continue;
      }
      transaction.set(profile_secret_entry(target->second, *kind).account, secret.value);
      ++result.profile_secrets_applied;
    }
    for (const BackupSecret& secret : entry.api_secrets) {
      const auto target = api_targets.find(secret.source_id);
      if (target == api_targets.end()) {
        ++result.secrets_skipped;
        continue;
      }
      transaction.set(api_secret_account(target->second, secret.kind), secret.value);
      ++result.api_secrets_applied;
    }
    transaction.commit();
    entries.erase(found);
    return result;
  });
}

void PendingBackupImports::cancel(std::string_view window, std::string_view token) {
  try {
    auto entries = entries_.lock();
    const auto found = entries->find(token);
    if (found != entries->end() && found->second.window == window) entries->erase(found);
  } catch (const LockPoisoned&) {
    // A cancel never fails; the entry expires on its own.
  }
}

void PendingBackupImports::release_window(std::string_view window) {
  try {
    auto entries = entries_.lock();
    std::erase_if(*entries, [&](const auto& item) { return item.second.window == window; });
  } catch (const LockPoisoned&) {
  }
}

std::size_t PendingBackupImports::size_for_tests() { return entries_.lock()->size(); }

PortableBackupPreview read_portable_backup(PendingBackupImports& imports, std::string window,
                                           const std::filesystem::path& path, SecretString password,
                                           BackupKeyArea* key_area) {
  std::string bytes = read_backup_bytes(path, password);
  std::optional<EncryptedEnvelope> envelope = read_encrypted_envelope(bytes);
  if (!envelope || envelope->format != kEncryptedBackupFormat || envelope->version != kEncryptedBackupVersion) {
    password.wipe();
    if (!text::is_valid_utf8(bytes)) throw validation_error("O backup não contém texto UTF-8 válido.");
    return PortableBackupPreview{std::move(bytes), std::nullopt, false};
  }
  // The file is not needed past this point: the envelope holds all of it.
  // (Assigning an empty string would keep its buffer.)
  std::string().swap(bytes);
  if (password.empty()) throw validation_error("Informe a senha usada para proteger este backup.");
  // The ciphertext is decoded, then decrypted, over its own text: a large
  // backup is held once at each step, not once per step.
  std::string sealed = std::move(envelope->ciphertext);
  const std::optional<std::string> salt = text::base64_decode(envelope->salt);
  const std::optional<std::string> nonce = salt ? text::base64_decode(envelope->nonce) : std::nullopt;
  const bool sealed_read = nonce && text::base64_decode_in_place(sealed);
  envelope.reset();
  if (!sealed_read || salt->size() != kBackupSaltBytes || nonce->size() != kBackupNonceBytes) {
    password.wipe();
    throw validation_error(kCorrupted);
  }
  BackupKey key;
  const bool derived = derive_backup_key(password.view(), *salt, key, key_area);
  password.wipe();
  if (!derived) throw internal_error("não foi possível proteger o backup");
  const bool opened = open_backup_in_place(key, *nonce, sealed);
  key.wipe();
  if (!opened) throw validation_error("Senha incorreta ou backup corrompido.");
  std::optional<PortablePayload> payload = read_portable_payload(sealed);
  wipe_string(sealed);
  sealed.shrink_to_fit();
  if (!payload) throw validation_error("O conteúdo criptografado do backup é inválido.");
  validate_settings_backup(payload->settings_json);
  std::string token =
      imports.add(std::move(window), std::move(payload->profile_secrets), std::move(payload->api_secrets));
  return PortableBackupPreview{std::move(payload->settings_json), std::move(token), true};
}

}  // namespace qv

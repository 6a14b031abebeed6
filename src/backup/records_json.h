// JSON forms of the backup records, for the few files that read or write them.
#pragma once

#include "backup/records.h"
#include "json/decode.h"

template <>
struct qv::json::Codec<qv::EncryptedEnvelope> : qv::json::Record<qv::EncryptedEnvelope> {
  static constexpr std::string_view name = "EncryptedEnvelope";
  // The envelope is the file's whole format: anything else in it means it is
  // not one.
  static constexpr bool kDenyUnknownFields = true;
  static constexpr auto fields = std::tuple{
      Field{"format", &EncryptedEnvelope::format}, Field{"version", &EncryptedEnvelope::version},
      Field{"kdf", &EncryptedEnvelope::kdf},       Field{"salt", &EncryptedEnvelope::salt},
      Field{"nonce", &EncryptedEnvelope::nonce},   Field{"ciphertext", &EncryptedEnvelope::ciphertext},
  };
};

template <>
struct qv::json::Codec<qv::IdMapping> : qv::json::Record<qv::IdMapping> {
  static constexpr std::string_view name = "IdMapping";
  static constexpr auto fields = std::tuple{
      Field{"sourceId", &IdMapping::source_id},
      Field{"targetId", &IdMapping::target_id},
  };
};

template <>
struct qv::json::Codec<qv::PortableBackupPreview> : qv::json::Record<qv::PortableBackupPreview> {
  static constexpr std::string_view name = "PortableBackupPreview";
  static constexpr auto fields = std::tuple{
      Field{"settingsJson", &PortableBackupPreview::settings_json},
      Field{"importToken", &PortableBackupPreview::import_token},
      Field{"encrypted", &PortableBackupPreview::encrypted},
  };
};

template <>
struct qv::json::Codec<qv::BackupSecretsApplyResult> : qv::json::Record<qv::BackupSecretsApplyResult> {
  static constexpr std::string_view name = "BackupSecretsApplyResult";
  static constexpr auto fields = std::tuple{
      Field{"profileSecretsApplied", &BackupSecretsApplyResult::profile_secrets_applied},
      Field{"apiSecretsApplied", &BackupSecretsApplyResult::api_secrets_applied},
      Field{"secretsSkipped", &BackupSecretsApplyResult::secrets_skipped},
  };
};

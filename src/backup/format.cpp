#include <utility>

#include "backup/records.h"
#include "backup/records_json.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"

namespace qv {
namespace {

constexpr std::string_view kNotJson = "O conteúdo do backup não é um JSON válido.";
constexpr std::string_view kNotCompleteBackup = "O conteúdo não é um backup completo compatível do Quorvalent.";

// A secret as the reader first sees it, before it moves into a SecretString.
struct RawSecret {
  std::string source_id;
  std::string kind;
  std::string value;
};

struct RawPayload {
  std::string settings_json;
  std::vector<RawSecret> profile_secrets;
  std::vector<RawSecret> api_secrets;
};

void wipe_json_strings(Json& value) {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) wipe_json_strings(element);
  }
}

void wipe_raw(RawPayload& raw) {
  for (auto* list : {&raw.profile_secrets, &raw.api_secrets}) {
    for (RawSecret& secret : *list) wipe_string(secret.value);
  }
}

std::vector<BackupSecret> take_secrets(std::vector<RawSecret>& raw) {
  std::vector<BackupSecret> out;
  out.reserve(raw.size());
  for (RawSecret& secret : raw) {
    out.push_back({std::move(secret.source_id), std::move(secret.kind), SecretString(secret.value)});
    wipe_string(secret.value);
  }
  return out;
}

// A large string member moves out of a parsed record instead of being copied
// by its decoding; the record is still checked whole with an empty text in
// its place, and the caller puts the text into the decoded record.
std::string take_string_member(Json& record, std::string_view key) {
  std::string taken;
  if (record.is_object()) {
    const auto found = record.find(key);
    if (found != record.end() && found->is_string()) taken = std::move(found->get_ref<std::string&>());
  }
  return taken;
}

std::size_t quoted_bound(std::string_view text) { return text.size() * 6 + 2; }

}  // namespace
}  // namespace qv

template <>
struct qv::json::Codec<qv::RawSecret> : qv::json::Record<qv::RawSecret> {
  static constexpr std::string_view name = "BackupSecret";
  static constexpr auto fields = std::tuple{
      Field{"sourceId", &RawSecret::source_id},
      Field{"kind", &RawSecret::kind},
      Field{"value", &RawSecret::value},
  };
};

template <>
struct qv::json::Codec<qv::RawPayload> : qv::json::Record<qv::RawPayload> {
  static constexpr std::string_view name = "PortablePayload";
  static constexpr auto fields = std::tuple{
      Field{"settingsJson", &RawPayload::settings_json},
      Field{"profileSecrets", &RawPayload::profile_secrets},
      Field{"apiSecrets", &RawPayload::api_secrets},
  };
};

namespace qv {

Json validate_settings_backup(std::string_view settings_json) {
  Json document;
  try {
    document = json::parse(settings_json);
  } catch (const json::Error&) {
    throw validation_error(kNotJson);
  }
  if (document.is_object()) {
    const auto format = document.find("format");
    const auto version = document.find("version");
    const bool format_ok = format != document.end() && format->is_string() &&
                           format->get_ref<const std::string&>() == kSettingsBackupFormat;
    // Only the integer 2: 2.0, 2e0 and "2" are other documents.
    const bool version_ok = version != document.end() && version->is_number_integer() && !version->is_number_float() &&
                            version->is_number_unsigned() && version->get<std::uint64_t>() == kSettingsBackupVersion;
    if (format_ok && version_ok) return document;
  }
  throw validation_error(kNotCompleteBackup);
}

std::vector<std::string> backup_profile_ids(const Json& settings) {
  std::vector<std::string> ids;
  const auto profiles = settings.find("profiles");
  if (profiles == settings.end() || !profiles->is_array()) return ids;
  for (const Json& element : *profiles) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::string write_portable_payload(const PortablePayload& payload) {
  std::size_t bound = quoted_bound(payload.settings_json) + 64;
  for (const auto* list : {&payload.profile_secrets, &payload.api_secrets}) {
    for (const BackupSecret& secret : *list) {
      bound += quoted_bound(secret.source_id) + quoted_bound(secret.kind) + quoted_bound(secret.value.view()) + 40;
    }
  }
  std::string out;
  out.reserve(bound);
  auto append_list = [&out](std::string_view key, const std::vector<BackupSecret>& list) {
    out.append(",\"").append(key).append("\":[");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out.push_back(',');
      out.append("{\"sourceId\":");
      json::append_quoted(out, list[i].source_id);
      out.append(",\"kind\":");
      json::append_quoted(out, list[i].kind);
      out.append(",\"value\":");
      json::append_quoted(out, list[i].value.view());
      out.push_back('}');
    }
    out.push_back(']');
  };
  out.append("{\"settingsJson\":");
  json::append_quoted(out, payload.settings_json);
  append_list("profileSecrets", payload.profile_secrets);
  append_list("apiSecrets", payload.api_secrets);
  out.push_back('}');
  return out;
}

std::optional<PortablePayload> read_portable_payload(std::string_view text) {
  json::Document document;
  try {
    document = json::parse_document(text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  // The settings text is most of a large backup.
  std::string settings = take_string_member(document.value, "settingsJson");
  RawPayload raw;
  bool ok = true;
  try {
    const json::Source source{text, &document.duplicates};
    raw = json::Codec<RawPayload>::decode(json::Node(document.value, &source));
    raw.settings_json = std::move(settings);
  } catch (const json::Error&) {
    ok = false;
  }
  wipe_json_strings(document.value);
  if (!ok) {
    wipe_raw(raw);
    return std::nullopt;
  }
  PortablePayload payload;
  payload.settings_json = std::move(raw.settings_json);
  payload.profile_secrets = take_secrets(raw.profile_secrets);
  payload.api_secrets = take_secrets(raw.api_secrets);
  return payload;
}

std::string write_encrypted_envelope(const EncryptedEnvelope& envelope) {
  return json::write_pretty(json::encode(envelope));
}

std::optional<EncryptedEnvelope> read_encrypted_envelope(std::string_view text) {
  try {
    json::Document document = json::parse_document(text);
    // The ciphertext is nearly all of the file.
    std::string ciphertext = take_string_member(document.value, "ciphertext");
    const json::Source source{text, &document.duplicates};
    EncryptedEnvelope envelope = json::Codec<EncryptedEnvelope>::decode(json::Node(document.value, &source));
    envelope.ciphertext = std::move(ciphertext);
    return envelope;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

Json preview_json(const PortableBackupPreview& preview) { return json::encode(preview); }
Json apply_result_json(const BackupSecretsApplyResult& result) { return json::encode(result); }

}  // namespace qv

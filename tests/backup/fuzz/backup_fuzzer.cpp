// Fuzz target for the backup's readers: any bytes must read as an envelope,
// a payload or a settings document, or be refused, without a crash; what
// reads must write back to something that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/records.h"
#include "errors/app_error.h"
#include "json/json.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto envelope = qv::read_encrypted_envelope(text)) {
    const auto again = qv::read_encrypted_envelope(qv::write_encrypted_envelope(*envelope));
    require(again && again->ciphertext == envelope->ciphertext && again->version == envelope->version);
  }
  if (const auto payload = qv::read_portable_payload(text)) {
    const auto again = qv::read_portable_payload(qv::write_portable_payload(*payload));
    require(again && again->settings_json == payload->settings_json &&
            again->profile_secrets.size() == payload->profile_secrets.size() &&
            again->api_secrets.size() == payload->api_secrets.size());
  }
  try {
    qv::backup_profile_ids(qv::validate_settings_backup(text));
  } catch (const qv::AppError& error) {
    require(error.kind == qv::AppErrorKind::Validation);
  }
  return 0;
}

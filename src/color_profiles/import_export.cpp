#include "color_profiles/import_export.h"

#include <algorithm>

#include "color_profiles/validation.h"
#include "json/decode.h"
#include "json/error.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace {

// Both modes' lists joined, in byte order, each id once.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

}  // namespace

AppError color_profile_file_too_large_error() {
  return validation_error("O arquivo de perfil de cores é grande demais.");
}

ColorProfileExportFile export_color_profile(ColorProfileStore& store, std::string_view id) {
  ColorProfile profile = find_color_profile(store, id);
  ColorProfileExportFile file;
  file.type = std::string(kColorProfileExportType);
  file.schema_version = kColorProfileExportVersion;
  file.name = std::move(profile.name);
  file.description = std::move(profile.description);
  file.author = std::move(profile.author);
  file.profile_version = std::move(profile.profile_version);
  file.base_profile = std::move(profile.base_profile);
  file.colors = std::move(profile.colors);
  return file;
}

ColorProfileExportFile parse_color_profile_import(std::string_view bytes) {
  if (bytes.size() > kMaxColorProfileImportBytes) throw color_profile_file_too_large_error();
  if (bytes.empty()) throw validation_error("O arquivo de perfil de cores está vazio.");
  if (!text::is_valid_utf8(bytes)) throw validation_error("O arquivo de perfil de cores não é UTF-8 válido.");
  ColorProfileExportFile file;
  try {
    file = json::decode_text<ColorProfileExportFile>(bytes);
  } catch (const json::Error&) {
    throw validation_error("O arquivo de perfil de cores não é um JSON válido.");
  }
  if (file.type != kColorProfileExportType) {
    throw validation_error("Este arquivo não é um perfil de cores do Quorvalent.");
  }
  if (file.schema_version != kColorProfileExportVersion) {
    throw validation_error("Este perfil de cores foi criado por uma versão incompatível do Quorvalent.");
  }
  if (file.colors.light.size() > kMaxColorTokensPerMode || file.colors.dark.size() > kMaxColorTokensPerMode) {
    throw validation_error("O perfil de cores contém tokens demais para ser importado.");
  }
  return file;
}

ColorProfileImportResult import_color_profile(ColorProfileStore& store, const ColorProfileExportFile& file) {
  validate_color_profile_name(file.name);
  SanitizedColorMap light = sanitize_color_map(file.colors.light);
  SanitizedColorMap dark = sanitize_color_map(file.colors.dark);

  ColorProfile profile;
  profile.id = text::new_uuid_v4();
  profile.schema_version = 1;
  profile.name = std::string(text::trim_white_space(file.name));
  profile.description = trimmed_or_none(file.description);
  profile.author = trimmed_or_none(file.author);
  profile.profile_version = trimmed_or_none(file.profile_version).value_or("1.0.0");
  profile.created_at = color_profile_timestamp();
  profile.updated_at = profile.created_at;
  profile.base_profile = std::string(kDefaultColorProfileId);
  profile.colors = ColorModeColors{std::move(light.accepted), std::move(dark.accepted)};
  profile.is_native = false;

  store.commit([&](ColorProfileState& state) { state.profiles.push_back(profile); });

  ColorProfileImportResult result;
  result.profile = std::move(profile);
  result.unknown_tokens = joined(std::move(light.unknown_token_ids), dark.unknown_token_ids);
  result.invalid_tokens = joined(std::move(light.invalid_value_ids), dark.invalid_value_ids);
  return result;
}

}  // namespace qv

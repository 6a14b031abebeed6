#include "color_profiles/records.h"

#include <algorithm>

#include "json/declared_forms.h"

namespace qv {

std::size_t remove_color_profiles_by_id(std::vector<ColorProfile>& profiles, std::string_view id) {
  return std::erase_if(profiles, [id](const ColorProfile& profile) { return profile.id == id; });
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::ColorModeColors> {
  using Form = Record<qv::ColorModeColors, JsonForm>;
  static constexpr std::string_view name = "ColorModeColors";
  static constexpr auto fields = std::tuple{
      Field{"light", &ColorModeColors::light, kDefaulted},
      Field{"dark", &ColorModeColors::dark, kDefaulted},
  };
};

template <>
struct JsonForm<qv::ColorProfile> {
  using Form = Record<qv::ColorProfile, JsonForm>;
  static constexpr std::string_view name = "ColorProfile";
  static constexpr auto fields = std::tuple{
      Field{"id", &ColorProfile::id},
      Field{"schemaVersion", &ColorProfile::schema_version},
      Field{"name", &ColorProfile::name},
      Field{"description", &ColorProfile::description},
      Field{"author", &ColorProfile::author},
      Field{"profileVersion", &ColorProfile::profile_version},
      Field{"createdAt", &ColorProfile::created_at},
      Field{"updatedAt", &ColorProfile::updated_at},
      Field{"baseProfile", &ColorProfile::base_profile},
      Field{"colors", &ColorProfile::colors},
      Field{"isNative", &ColorProfile::is_native, kDefaulted},
  };
};

template <>
struct JsonForm<qv::ColorProfileInput> {
  using Form = Record<qv::ColorProfileInput, JsonForm>;
  static constexpr std::string_view name = "ColorProfileInput";
  static constexpr auto fields = std::tuple{
      Field{"name", &ColorProfileInput::name},
      Field{"description", &ColorProfileInput::description},
      Field{"author", &ColorProfileInput::author},
      Field{"colors", &ColorProfileInput::colors, kDefaulted},
  };
};

template <>
struct JsonForm<qv::ColorProfileState> {
  using Form = Record<qv::ColorProfileState, JsonForm>;
  static constexpr std::string_view name = "ColorProfileState";
  static constexpr auto fields = std::tuple{
      Field{"schemaVersion", &ColorProfileState::schema_version},
      Field{"profiles", &ColorProfileState::profiles},
      Field{"activeProfileId", &ColorProfileState::active_profile_id},
      Field{"previousProfileId", &ColorProfileState::previous_profile_id},
      Field{"updatedAt", &ColorProfileState::updated_at},
  };
};

template <>
struct JsonForm<qv::ColorProfileExportFile> {
  using Form = Record<qv::ColorProfileExportFile, JsonForm>;
  static constexpr std::string_view name = "ColorProfileExportFile";
  static constexpr auto fields = std::tuple{
      Field{"type", &ColorProfileExportFile::type},
      Field{"schemaVersion", &ColorProfileExportFile::schema_version},
      Field{"name", &ColorProfileExportFile::name},
      Field{"description", &ColorProfileExportFile::description},
      Field{"author", &ColorProfileExportFile::author},
      Field{"profileVersion", &ColorProfileExportFile::profile_version},
      Field{"baseProfile", &ColorProfileExportFile::base_profile},
      Field{"colors", &ColorProfileExportFile::colors},
  };
};

template <>
struct JsonForm<qv::ColorProfileImportResult> {
  using Form = Record<qv::ColorProfileImportResult, JsonForm>;
  static constexpr std::string_view name = "ColorProfileImportResult";
  static constexpr auto fields = std::tuple{
      Field{"profile", &ColorProfileImportResult::profile},
      Field{"unknownTokens", &ColorProfileImportResult::unknown_tokens},
      Field{"invalidTokens", &ColorProfileImportResult::invalid_tokens},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::ColorModeColors)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ColorProfile)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ColorProfileInput)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ColorProfileState)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ColorProfileExportFile)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ColorProfileImportResult)

}  // namespace qv::json

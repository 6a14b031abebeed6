// The records of the colour side: profiles, the input the UI sends to create
// or edit one, the state file "color_profiles.json", the export file and the
// import result, with their JSON forms.
//
// Timestamps are plain text here: reading never parses them, so a text of
// another form in the file is written back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/decode.h"

namespace qv {

// Token id to colour value. std::map orders its keys byte by byte, which is
// the order in which the maps are written and examined.
using ColorMap = std::map<std::string, std::string>;

struct ColorModeColors {
  ColorMap light;
  ColorMap dark;
  friend bool operator==(const ColorModeColors&, const ColorModeColors&) = default;
};

struct ColorProfile {
  std::string id;
  std::uint32_t schema_version = 1;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::string profile_version;
  std::string created_at;
  std::string updated_at;
  std::string base_profile;
  ColorModeColors colors;
  bool is_native = false;
  friend bool operator==(const ColorProfile&, const ColorProfile&) = default;
};

struct ColorProfileInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  ColorModeColors colors;
};

struct ColorProfileState {
  std::uint32_t schema_version = 1;
  std::vector<ColorProfile> profiles;
  std::string active_profile_id;
  std::optional<std::string> previous_profile_id;
  std::string updated_at;
  friend bool operator==(const ColorProfileState&, const ColorProfileState&) = default;
};

struct ColorProfileExportFile {
  std::string type;
  std::uint32_t schema_version = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::string profile_version;
  std::string base_profile;
  ColorModeColors colors;
  friend bool operator==(const ColorProfileExportFile&, const ColorProfileExportFile&) = default;
};

struct ColorProfileImportResult {
  ColorProfile profile;
  std::vector<std::string> unknown_tokens;
  std::vector<std::string> invalid_tokens;
};

// Removes every profile whose id equals `id` byte for byte, keeping the
// others in order; returns how many were removed.
std::size_t remove_color_profiles_by_id(std::vector<ColorProfile>& profiles, std::string_view id);

}  // namespace qv

template <>
struct qv::json::Codec<qv::ColorModeColors> : qv::json::Record<qv::ColorModeColors> {
  static constexpr std::string_view name = "ColorModeColors";
  static constexpr auto fields = std::tuple{
      Field{"light", &ColorModeColors::light, kDefaulted},
      Field{"dark", &ColorModeColors::dark, kDefaulted},
  };
};

template <>
struct qv::json::Codec<qv::ColorProfile> : qv::json::Record<qv::ColorProfile> {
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
struct qv::json::Codec<qv::ColorProfileInput> : qv::json::Record<qv::ColorProfileInput> {
  static constexpr std::string_view name = "ColorProfileInput";
  static constexpr auto fields = std::tuple{
      Field{"name", &ColorProfileInput::name},
      Field{"description", &ColorProfileInput::description},
      Field{"author", &ColorProfileInput::author},
      Field{"colors", &ColorProfileInput::colors, kDefaulted},
  };
};

template <>
struct qv::json::Codec<qv::ColorProfileState> : qv::json::Record<qv::ColorProfileState> {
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
struct qv::json::Codec<qv::ColorProfileExportFile> : qv::json::Record<qv::ColorProfileExportFile> {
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
struct qv::json::Codec<qv::ColorProfileImportResult> : qv::json::Record<qv::ColorProfileImportResult> {
  static constexpr std::string_view name = "ColorProfileImportResult";
  static constexpr auto fields = std::tuple{
      Field{"profile", &ColorProfileImportResult::profile},
      Field{"unknownTokens", &ColorProfileImportResult::unknown_tokens},
      Field{"invalidTokens", &ColorProfileImportResult::invalid_tokens},
  };
};

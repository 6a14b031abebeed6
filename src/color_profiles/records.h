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

#include "json/codec_fwd.h"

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
struct qv::json::Codec<qv::ColorModeColors> : qv::json::Declared<qv::ColorModeColors> {};
QV_JSON_DECLARED(qv::ColorModeColors)

template <>
struct qv::json::Codec<qv::ColorProfile> : qv::json::Declared<qv::ColorProfile> {};
QV_JSON_DECLARED(qv::ColorProfile)

template <>
struct qv::json::Codec<qv::ColorProfileInput> : qv::json::Declared<qv::ColorProfileInput> {};
QV_JSON_DECLARED(qv::ColorProfileInput)

template <>
struct qv::json::Codec<qv::ColorProfileState> : qv::json::Declared<qv::ColorProfileState> {};
QV_JSON_DECLARED(qv::ColorProfileState)

template <>
struct qv::json::Codec<qv::ColorProfileExportFile> : qv::json::Declared<qv::ColorProfileExportFile> {};
QV_JSON_DECLARED(qv::ColorProfileExportFile)

template <>
struct qv::json::Codec<qv::ColorProfileImportResult> : qv::json::Declared<qv::ColorProfileImportResult> {};
QV_JSON_DECLARED(qv::ColorProfileImportResult)

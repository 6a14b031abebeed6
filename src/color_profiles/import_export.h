// A colour profile travels as a small JSON object: exported from a stored or
// the factory profile, checked when an import file is read, and stored as a
// new user profile on import, leaving out the tokens the colour rules refuse.
#pragma once

#include <cstddef>
#include <string_view>

#include "color_profiles/records.h"
#include "color_profiles/store.h"

namespace qv {

inline constexpr std::string_view kColorProfileExportType = "quorvalent-color-profile";
inline constexpr std::uint32_t kColorProfileExportVersion = 1;
inline constexpr std::size_t kMaxColorProfileImportBytes = 262144;

// The refusal of a file over the size limit, also used before such a file is
// read at all.
AppError color_profile_file_too_large_error();

ColorProfileExportFile export_color_profile(ColorProfileStore& store, std::string_view id);

// Checks the bytes of an import file: size, emptiness, UTF-8, the JSON form,
// the type marker, the version and the token counts. Throws AppError.
ColorProfileExportFile parse_color_profile_import(std::string_view bytes);

// Stores the record as a new user profile (not activated). Throws AppError.
ColorProfileImportResult import_color_profile(ColorProfileStore& store, const ColorProfileExportFile& file);

}  // namespace qv

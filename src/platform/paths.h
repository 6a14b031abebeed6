// Per-user folders of the application, after the XDG base directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::platform {

inline constexpr std::string_view kAppIdentifier = "com.quorvalent.app";

// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier;
// none when neither that variable nor HOME is set.
std::optional<std::filesystem::path> data_dir();
// $XDG_CACHE_HOME (else ~/.cache) joined with the application identifier.
std::optional<std::filesystem::path> cache_dir();
// The log folder inside the data folder.
std::filesystem::path log_dir(const std::filesystem::path& data_dir);
// The user's documents folder (XDG), else HOME, else "/".
std::filesystem::path documents_dir();
std::optional<std::filesystem::path> home_dir();

}  // namespace qv::platform

// The `quorvalent` terminal command. The application carries the launcher's
// file image and writes it beside its own executable whenever the file there
// is missing or different; installing the command links ~/.local/bin/quorvalent
// to that file (the launcher follows the link back to find the application).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec_fwd.h"

namespace qv {

inline constexpr std::string_view kLauncherFileName = "quorvalent";

// The launcher program's bytes, placed into the application at build time.
std::string_view launcher_image();

struct CliCommandStatus {
  // ~/.local/bin/quorvalent is our link to the launcher.
  bool installed = false;
  std::string launcher_path;
  bool launcher_exists = false;
  // Another "quorvalent" that this process's PATH finds besides our link.
  std::optional<std::string> conflicting_path;
  // Whether ~/.local/bin is on this process's PATH at all.
  bool bin_dir_on_path = false;
};

// Where the pieces live; the commands use the running program's folder, the
// user's ~/.local/bin and this process's PATH.
struct CliLocations {
  std::filesystem::path install_dir;
  std::filesystem::path bin_dir;
  std::optional<std::string> path_variable;
};
// Throws the internal AppError when the executable's folder or HOME is unknown.
CliLocations current_cli_locations();

// Writes the image beside the executable when the file there is missing or
// differs, through a temporary file and a rename, mode 0755. Logs its
// failures; never throws.
void refresh_cli_launcher();
void refresh_cli_launcher_in(const std::filesystem::path& install_dir, std::string_view image);

CliCommandStatus cli_command_status(const CliLocations& where);
// Requires the launcher file; links it from the bin folder. Throws AppError.
CliCommandStatus install_cli_command(const CliLocations& where);
// Removes the link only when it is ours.
CliCommandStatus uninstall_cli_command(const CliLocations& where);

}  // namespace qv

template <>
struct qv::json::Codec<qv::CliCommandStatus> : qv::json::Declared<qv::CliCommandStatus> {};
QV_JSON_DECLARED(qv::CliCommandStatus)

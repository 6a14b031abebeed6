// Per-user folders of the application, after the XDG base directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

inline constexpr std::string_view kAppIdentifier = "com.quorvalent.app";

// $XDG_DATA_HOME (else ~/.local/share) joined with the application identifier;
// none when neither that variable nor HOME is set.
std::optional<std::filesystem::path> data_dir();
// $XDG_CACHE_HOME (else ~/.cache) joined with the application identifier.
std::optional<std::filesystem::path> cache_dir();
// $XDG_RUNTIME_DIR joined with the application identifier; none without
// that variable (or with a relative one).
std::optional<std::filesystem::path> runtime_dir();
// The log folder inside the data folder.
std::filesystem::path log_dir(const std::filesystem::path& data_dir);
// The user's documents folder (XDG), else HOME, else "/".
std::filesystem::path documents_dir();
std::optional<std::filesystem::path> home_dir();

// A path as its root flag and named components; repeated separators and "."
// do not count, everything else is compared byte for byte.
struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> parts;

  friend bool operator==(const PathComponents&, const PathComponents&) = default;
};
PathComponents split_path_components(std::string_view text);

// Component-wise containment, byte for byte; a path is inside itself.
bool local_path_is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `path` is written as realpath writes its answers: absolute, with
// no empty, "." or ".." component and no trailing separator ("/" alone is).
bool is_canonical_spelling(std::string_view path);

// An existing path's canonical absolute form, as realpath(3) gives it: no
// symbolic link, ".", ".." or repeated separator left. On failure `path` is
// empty and `error` holds realpath's errno (EINVAL for a path holding NUL).
struct RealPath {
  std::string path;
  int error = 0;
  // Whether what the path names is a folder (a link to one counts).
  bool directory = false;
};
RealPath resolve_real_path(const std::string& path);

}  // namespace qv::platform

// Updated copies of the Codex program under the runtime folder: the package
// file's integrity, its unpacking into a fresh folder with an inventory of
// every file written, the check of an installed folder against that
// inventory, and the record that names the active update.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The version of the copy that ships with the application; no update older
// than it is ever chosen.
inline constexpr std::string_view kShippedCodexVersion = "0.159.2";

// The Linux x86-64 build inside the npm package.
inline constexpr std::string_view kCodexPlatformSuffix = "-linux-x64";
inline constexpr std::string_view kCodexVendorPrefix = "package/vendor/x86_64-unknown-linux-musl/";
inline constexpr std::string_view kCodexPackageTarget = "x86_64-unknown-linux-musl";
// The executable inside a version folder.
inline constexpr std::string_view kCodexUpdatedExecutable = "bin/codex";
// Every complete installation holds these.
inline constexpr std::array<std::string_view, 5> kCodexRequiredFiles = {
    "bin/codex", "bin/codex-code-mode-host", "codex-path/rg", "codex-resources/bwrap", "codex-package.json"};

inline constexpr std::size_t kCodexPackageEntryLimit = 1000;
inline constexpr std::uint64_t kCodexExpandedLimit = 734'003'200;  // 700 MiB
inline constexpr std::uint64_t kCodexInventoryLimit = 1'048'576;
inline constexpr std::uint64_t kCodexActiveRecordLimit = 128;

// runtime folder / "native-updates".
std::filesystem::path native_updates_dir(const std::filesystem::path& runtime_dir);

// Letters, digits, "-", "." and "_" in non-empty "/"-separated components,
// none "." or "..", none ending in a space or full stop, none a reserved
// device name; stored inventories depend on this rule.
bool is_safe_package_path(std::string_view path);

// SHA-256 of the file as 64 lower-case hexadecimal digits. Throws the
// mapped I/O error.
std::string hash_runtime_file(const std::filesystem::path& path);

// "sha512-" + Base64 of the archive's digest. Throws the refusal.
void verify_codex_package_integrity(std::string_view archive, std::string_view integrity);

// Unpacks the vendor folder of the archive into `target` (an empty folder
// this program made) and writes its inventory "installation.json". Every
// refusal is raised before the entry it concerns is written. Throws AppError;
// what was written stays for the caller to remove.
void unpack_codex_package(std::string_view archive, const std::filesystem::path& target,
                          std::string_view expected_version);

// Whether `folder` holds an intact installation of `version`: its inventory
// and the digest of every listed file. Never throws.
bool check_codex_installation_layout(const std::filesystem::path& folder, std::string_view version);

struct ActiveCodexUpdate {
  std::filesystem::path executable;
  std::string version;
};

// The update named by "active.json", when it is a stable version not older
// than the shipped one and its folder is intact. Never throws; a record that
// does not qualify is left as it is.
std::optional<ActiveCodexUpdate> resolve_active_codex_update(const std::filesystem::path& runtime_dir);

// Replaces "active.json" in one rename: the version as a JSON string, or
// null. Throws AppError.
void write_active_codex_update(const std::filesystem::path& runtime_dir, const std::optional<std::string>& version);

}  // namespace qv

// The record the desktop shell is handed before the first window: the
// configuration, the package information, the icons, the runtime authority
// that decides which built-in commands a window may call, and the provider
// of the embedded web assets. Built once at start-up, then only read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/access.h"
#include "context/configuration.h"
#include "context/embedded_assets.h"
#include "context/semver.h"

namespace qv::context {

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
};

// RGBA pixels, rows from the top.
struct Image {
  std::string_view rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pages talk to the shell directly, with no isolation application.
enum class ContextPattern { Brownfield };

struct ApplicationContext {
  Configuration configuration;
  PackageInfo package_info;
  std::optional<std::string_view> app_icon;
  std::optional<Image> default_window_icon;
  std::optional<Image> tray_icon;
  std::unique_ptr<const RuntimeAuthority> runtime_authority;
  std::unique_ptr<const AssetProvider> assets;
  std::optional<std::vector<std::string_view>> global_api_scripts;
  ContextPattern pattern = ContextPattern::Brownfield;
};

inline constexpr std::string_view kPackageAuthors = "Quorvalent Team";
inline constexpr std::string_view kPackageDescription =
    "Quorvalent — administrador de conexões SSH, SFTP e banco de dados";
inline constexpr std::string_view kPackageCrateName = "tervanel-osmeki";

// The constants a build can get wrong; each failure to parse or compile is
// fatal to the build of the context.
struct ContextConstants {
  std::string_view dev_url = kDevUrl;
  std::string_view version = kVersionText;
  std::vector<std::string> window_patterns = {std::string(kMainWindowPattern), std::string(kWorkspaceWindowPattern)};
};

// The 16 x 16 image of icons/icon.ico (a generated source).
std::string_view default_window_icon_pixels();

// Throws (UrlError, SemVerError, GlobError) when a constant does not parse.
ApplicationContext build_application_context(EmbeddedAssetTable table, const ContextConstants& constants = {});

}  // namespace qv::context

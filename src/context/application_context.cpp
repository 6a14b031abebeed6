#include "context/application_context.h"

namespace qv::context {

ApplicationContext build_application_context(EmbeddedAssetTable table, const ContextConstants& constants) {
  ApplicationContext context;
  context.configuration = make_configuration(constants.dev_url);

  context.assets = std::make_unique<const AssetProvider>(table);
  context.default_window_icon = Image{default_window_icon_pixels(), 16, 16};

  context.package_info.name = std::string(kProductName);
  context.package_info.version = parse_semver(constants.version);
  context.package_info.authors = kPackageAuthors;
  context.package_info.description = kPackageDescription;
  context.package_info.crate_name = kPackageCrateName;

  ManifestMap manifests = build_manifest_map();
  ResolvedAccessList access = resolve_capabilities(manifests, {default_capability(constants.window_patterns)});
  context.runtime_authority = std::make_unique<const RuntimeAuthority>(std::move(manifests), std::move(access));
  return context;
}

}  // namespace qv::context

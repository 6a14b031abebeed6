// What the host sends for a request of a program window: the application's
// own files from the embedded table (pages completed with their policy), and
// local files through the asset protocol, within its scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/configuration.h"
#include "context/embedded_assets.h"
#include "context/glob.h"
#include "context/page_policy.h"

namespace qv::context {

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

// The media type the host sends for a file name.
std::string_view mime_type_for(std::string_view path);

// The asset path a request path names: one trailing "/" dropped,
// percent-decoded, empty -> "index.html", components split at "/" and "\"
// (empty and "." components dropped) and joined after a leading "/".
std::string asset_path_for(std::string_view request_path);

// The application's own addresses: tries the asset path, then with ".html",
// then with "/index.html", then "/index.html"; a page is served with its
// completed policy. 404 (logged) only when all four miss.
HttpResponse serve_app_asset(const AssetProvider& assets, const SecurityConfig& security,
                             std::string_view request_path, const NonceSource& nonce = os_random_u64);

// The asset protocol's allowed paths, with "$APPCACHE" resolved (links
// included) to the application's cache folder.
class AssetScope {
 public:
  static AssetScope resolve(const std::vector<std::string>& patterns, const std::filesystem::path& app_cache_dir);
  // For a path already made absolute, normalised and free of links.
  bool allows(std::string_view path) const;

 private:
  std::vector<GlobPattern> allowed_;
};

// A request "asset://localhost/<percent-encoded path>" or
// "http://asset.localhost/<percent-encoded path>": 403 for an address that
// names no absolute path or a path outside the scope (after "..", "." and
// links are resolved), 404 for a missing file, 403 for an unreadable one;
// otherwise the file, or the byte ranges the Range header asks for (several
// as "multipart/byteranges"; 416 when none can be satisfied).
HttpResponse serve_asset_protocol(const AssetScope& scope, std::string_view url,
                                  std::optional<std::string_view> range_header = std::nullopt);

}  // namespace qv::context

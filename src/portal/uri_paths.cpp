#include <string_view>

#include "portal/file_chooser.h"
#include "url/url.h"

namespace qv::portal {

std::optional<std::string> local_path_of_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Only this machine's files: an empty host or "localhost".
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string_view encoded = rest.substr(slash);
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string path = url::percent_decode(encoded);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace qv::portal

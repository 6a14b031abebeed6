// The small part of URL handling the context needs: a strict parser for
// absolute "scheme://authority/path" addresses and the "https://host/*"
// patterns of the opener's scope.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::context {

struct Url {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // lower case; "[...]" for IPv6
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the address has none
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

class UrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UrlError for anything but an absolute URL with an authority.
Url parse_url(std::string_view text);
std::optional<Url> try_parse_url(std::string_view text);

// A pattern "scheme://host/*" or "scheme://host/path" (a trailing "*" in the
// path matches any rest): scheme and host must be equal, the port must be the
// scheme's default, the path must match.
bool url_matches_pattern(const Url& url, std::string_view pattern);

}  // namespace qv::context

#include "context/url.h"

#include <charconv>

namespace qv::context {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a URL may hold without escaping (RFC 3986 unreserved,
// sub-delims, ":", "@", "/", "?", "%", and "#" where the caller allows it).
bool is_url_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?%[]";
  return kAllowed.find(c) != std::string_view::npos;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(hex_value(c) >= 0 || c == ':' || c == '.')) return false;
    }
    return true;
  }
  for (char c : host) {
    if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%')) return false;
  }
  return true;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

Url parse_url(std::string_view text) {
  if (auto url = try_parse_url(text)) return *url;
  throw UrlError("invalid URL: " + std::string(text));
}

std::optional<Url> try_parse_url(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
    if (!is_url_char(c) && c != '#') return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  Url url;
  for (char c : text.substr(0, colon)) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme.push_back(lower(c));
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    host = authority.substr(0, port_colon);
    const std::string_view port = authority.substr(port_colon + 1);
    if (!port.empty()) {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
      url.port = static_cast<std::uint16_t>(value);
    }
  }
  if (!valid_host(host)) return std::nullopt;
  for (char c : host) url.host.push_back(lower(c));
  if (url.port && url.port == default_port(url.scheme)) url.port.reset();
  return url;
}

bool url_matches_pattern(const Url& url, std::string_view pattern) {
  const auto wanted = try_parse_url(pattern);
  if (!wanted) return false;
  if (url.scheme != wanted->scheme || url.host != wanted->host || url.port != wanted->port) return false;
  const std::string_view path_pattern = wanted->path;
  if (!path_pattern.empty() && path_pattern.back() == '*') {
    return std::string_view(url.path).starts_with(path_pattern.substr(0, path_pattern.size() - 1));
  }
  return url.path == path_pattern;
}

}  // namespace qv::context

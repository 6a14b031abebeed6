// URLs as web browsers read them (the WHATWG URL Standard): absolute URLs and
// references resolved against a base, their normalized serialization and
// parts, and the percent-encodings of URLs and HTML forms.
//
// A failed parse is a value (`UrlError`), never an exception, so that each
// caller can answer with its own message. Texts are UTF-8; an invalid
// sequence in a parsed input counts as U+FFFD, as a browser would decode it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv::url {

// Why an input is not a URL.
enum class UrlError {
  missing_scheme,  // a relative reference without a usable base
  missing_host,    // no host where the scheme needs one ("http://", "http://u@/")
  invalid_host,    // a host that is not a valid domain, IPv4 or IPv6 address
  invalid_port,    // a port that is not digits or is above 65535
};

// "ftp", "file", "http", "https", "ws" and "wss".
bool is_special_scheme(std::string_view scheme);
// 21, 80, 443 for the special schemes that have one; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url;
namespace detail {
struct UrlRecord;
Url to_url(const UrlRecord& record);
UrlRecord to_record(const Url& url);
}  // namespace detail

// One parsed URL. The parts are kept serialized; `href` is always the
// standard's serialization of the whole URL.
class Url {
 public:
  const std::string& href() const { return href_; }

  // "https" (lower case, without ":").
  std::string_view scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
  // "https:".
  std::string_view protocol() const { return std::string_view(href_).substr(0, scheme_end_ + 1); }
  std::string_view username() const { return part(username_begin_, username_end_); }
  std::string_view password() const { return part(password_begin_, password_end_); }
  // Whether the URL has a host at all ("mailto:x" has none; "file:///x" has
  // the empty host).
  bool has_host() const { return has_host_; }
  // The serialized host: a lower-case ASCII domain, dotted IPv4, "[...]" for
  // IPv6, or an opaque host of a non-special scheme. Empty without a host.
  std::string_view hostname() const { return part(host_begin_, host_end_); }
  // The port written in the URL; a special scheme's default port is dropped.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port in effect: the written one, else the scheme's default.
  std::optional<std::uint16_t> effective_port() const;
  // hostname, then ":" and the port when there is one.
  std::string_view host() const { return part(host_begin_, port_end_); }
  // The path as serialized: "/a/b", or an opaque path ("alert(1)" of
  // "javascript:alert(1)").
  std::string_view pathname() const { return part(path_begin_, query_begin_); }
  bool has_opaque_path() const { return opaque_path_; }
  // The query without "?", nothing when the URL has no "?".
  std::optional<std::string_view> query() const;
  // The fragment without "#", nothing when the URL has no "#".
  std::optional<std::string_view> fragment() const;
  // "?" and the query, empty when the query is absent or empty.
  std::string_view search() const;
  // "#" and the fragment, empty when the fragment is absent or empty.
  std::string_view hash() const;
  bool is_special() const { return is_special_scheme(scheme()); }

  // The serialized origin: "https://example.com:8443", or "null" for a URL
  // whose origin is opaque (every scheme other than ftp, http(s), ws(s) and
  // blob URLs of those).
  std::string origin() const;

  // Appends (name, value) pairs to the query in the form encoding, after the
  // query already there and "&" between pairs; the fragment stays. Appending
  // no pairs leaves the URL unchanged (no "?" is added).
  void append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend Url detail::to_url(const detail::UrlRecord&);
  friend detail::UrlRecord detail::to_record(const Url&);
  std::string_view part(std::size_t begin, std::size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }

  std::string href_;
  // Offsets into href_. The scheme ends at ":". Without credentials the
  // username and password are empty at the host's start. host_end_ is where
  // ":port" would start, port_end_ where it ends; the path runs to "?" (or
  // where it would be), the query to "#" (or the end).
  std::size_t scheme_end_ = 0;
  std::size_t username_begin_ = 0;
  std::size_t username_end_ = 0;
  std::size_t password_begin_ = 0;
  std::size_t password_end_ = 0;
  std::size_t host_begin_ = 0;
  std::size_t host_end_ = 0;
  std::size_t port_end_ = 0;
  std::size_t path_begin_ = 0;
  std::size_t query_begin_ = 0;
  std::size_t fragment_begin_ = 0;
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

// A URL or the reason it is not one.
class UrlResult {
 public:
  UrlResult(Url url) : value_(std::move(url)) {}         // NOLINT: implicit on purpose
  UrlResult(UrlError error) : value_(error) {}           // NOLINT
  bool has_value() const { return std::holds_alternative<Url>(value_); }
  explicit operator bool() const { return has_value(); }
  const Url& value() const& { return std::get<Url>(value_); }
  Url&& value() && { return std::get<Url>(std::move(value_)); }
  const Url& operator*() const& { return value(); }
  const Url* operator->() const { return &value(); }
  UrlError error() const { return std::get<UrlError>(value_); }

 private:
  std::variant<Url, UrlError> value_;
};

// An absolute URL ("https://example.com/a?b#c", "mailto:x@y").
UrlResult parse_url(std::string_view input);
// A URL reference ("../b", "//host/p", "?q", "#f" or an absolute URL) read
// against `base`, as a browser follows a link or a Location header.
UrlResult parse_url(std::string_view input, const Url& base);

// The standard's named percent-encode sets, each containing the previous
// one where they nest: every set encodes the C0 controls and all bytes
// above 0x7E (so every byte of a non-ASCII character).
enum class EncodeSet {
  c0_control,
  fragment,       // c0 + space " < > `
  query,          // c0 + space " # < >
  special_query,  // query + '
  path,           // query + ? ` { }
  userinfo,       // path + / : ; = @ [ \ ] ^ |
  component,      // userinfo + $ % & + ,
  form,           // component + ! ' ( ) ~ (application/x-www-form-urlencoded)
};

// Each byte of `text` in the set becomes "%" and two upper-case hex digits;
// with `space_as_plus` a space becomes "+" instead.
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);
// "%" and two hex digits become that byte; any other "%" stays as written.
// The result may hold any bytes.
std::string percent_decode(std::string_view text);

// The application/x-www-form-urlencoded serialization of (name, value)
// pairs: "name=value" joined by "&", each side in the form set with spaces
// as "+". No pairs give the empty text.
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qv::url

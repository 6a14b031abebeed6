// Fuzz target for the URL parser: any bytes must parse or fail without a
// crash, alone and against a base, and what parses must read back as itself.
// The input is "reference" or "reference\nbase".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// A serialized URL holds only printable ASCII, parses to itself and agrees
// with its parts.
void check(const qv::url::Url& url) {
  const std::string& href = url.href();
  for (const char c : href) require(c >= 0x20 && c <= 0x7E);
  const auto again = qv::url::parse_url(href);
  require(again.has_value() && again->href() == href);
  require(href.starts_with(url.protocol()));
  require(url.search().empty() || url.search().front() == '?');
  require(url.hash().empty() || url.hash().front() == '#');
  require(url.has_host() || url.hostname().empty());
  require(!url.port() || url.port() != qv::url::default_port(url.scheme()));
  if (url.has_host()) {
    // Resolving "." against it keeps scheme and authority.
    const auto dot = qv::url::parse_url(".", url);
    require(dot.has_value() && dot->host() == url.host() && dot->scheme() == url.scheme());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  const std::string_view reference = text.substr(0, newline);
  const auto alone = qv::url::parse_url(reference);
  if (alone) check(*alone);
  if (newline != std::string_view::npos) {
    if (const auto base = qv::url::parse_url(text.substr(newline + 1))) {
      const auto resolved = qv::url::parse_url(reference, *base);
      if (resolved) check(*resolved);
    }
  }
  return 0;
}

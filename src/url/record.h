// The parsed form of a URL that the parser builds and the serializer writes,
// and the host parser; shared by the files of this library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace qv::url::detail {

struct UrlRecord {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized; "" is the empty host
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;                 // the path when opaque_path
  std::vector<std::string> segments;  // the path otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Whether the byte is in the set (every byte above 0x7E is).
bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends `text` percent-encoded with `set` to `out`.
void append_percent_encoded(std::string& out, std::string_view text, EncodeSet set, bool space_as_plus = false);

// The host of a URL, serialized, or nothing when the text is no valid host.
// `opaque` for the hosts of non-special schemes, which are kept as written
// apart from percent-encoding.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace qv::url::detail

// Bounding, cleaning and redacting the addresses and texts that come from web
// pages the browser does not control, before anything stores, shows or
// returns them. Pure functions: no state, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace qv::browser {

inline constexpr std::size_t kStoredTextLimit = 8192;
inline constexpr std::size_t kQueryValueLimit = 512;
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// Whether a browser page may show this address: "about:blank", or an
// absolute http or https address (the scheme compared after parsing).
bool is_allowed_browser_url(std::string_view text);

// The standard serialization of an http or https address; nothing for any
// other scheme or text that is not an address.
std::optional<std::string> normalize_http_url(std::string_view text);

// At most `limit` bytes, cut back to a character boundary and marked with
// "…" when the text was longer.
std::string cut_text(std::string_view text, std::size_t limit);

// The address as it may be stored and shown: sensitive query values and the
// password replaced by the marker, other query values bounded, the whole
// bounded. Text that is not an address is only bounded.
std::string redact_url_query(std::string_view text);

// Whether a query-parameter or attribute name suggests a secret.
bool is_sensitive_query_key(std::string_view name);

// The names whose query values an address never shows: those above, and
// the names of signed tokens and signatures (jwt, sig, signature), which
// are secrets in an address but ordinary attribute names on an element.
bool is_sensitive_url_query_key(std::string_view name);

// Free text (a message, an exception, a stack frame) with every address in
// it that carries a query or a password passed through `redact_url_query`;
// a ":line:column" after an address stays as it was. Not bounded.
std::string redact_urls_in_text(std::string_view text);

// A page title as stored and shown: no control characters, at most 100
// characters, no surrounding white space.
std::string clean_page_title(std::string_view title);

// A text member of a DevTools message, bounded; nothing unless a string.
std::optional<std::string> truncate_json_string(const Json* value);

// The first `limit` characters of the text that are not control characters.
std::string strip_control_chars(std::string_view text, std::size_t limit);

// The numbers among `values`, as doubles, in order.
std::vector<double> collect_json_numbers(const Json& values);

}  // namespace qv::browser

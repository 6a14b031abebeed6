#include "browser/address_text.h"

#include <array>
#include <utility>

#include "json/json.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text/utf8_cut.h"
#include "url/url.h"

namespace qv::browser {
namespace {

constexpr std::size_t kTitleCharacters = 100;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// One side of an application/x-www-form-urlencoded pair: "+" is a space,
// escapes are decoded and what is then not UTF-8 becomes U+FFFD.
std::string decode_form_component(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return text::utf8_lossy(url::percent_decode(spaced));
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A name as the sensitive words are matched: ASCII lower case, without
// "-" and "_".
std::string fold_query_name(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  for (const char c : name) {
    if (c == '-' || c == '_') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether the name holds one of the words. A name with letters outside
// ASCII is compared by how it reads (fullwidth letters, Cyrillic or Greek
// look-alikes, invisible joiners), so that "pаssword" with a Cyrillic "а"
// hides its value as "password" does; ASCII names keep the plain rule.
template <std::size_t N>
bool holds_word(std::string_view name, const std::array<std::string_view, N>& words) {
  if (is_ascii(name)) {
    const std::string folded = fold_query_name(name);
    for (const std::string_view word : words) {
      if (folded.find(word) != std::string::npos) return true;
    }
    return false;
  }
  const std::string read = fold_query_name(text::lookalike_fold(name));
  for (const std::string_view word : words) {
    if (read.find(text::lookalike_fold(word)) != std::string::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 12> kSensitiveWords{"token", "accesstoken", "refreshtoken", "apikey",
                                                           "key",   "secret",      "password",     "passwd",
                                                           "code",  "session",     "auth",         "credential"};
constexpr std::array<std::string_view, 2> kSignedWords{"jwt", "signature"};

// A value that carries pairs of its own joined by ";" ("a=1;token=x", as
// some servers read a query, or an address's "jsessionid" path parameter)
// keeps the pairs and hides the values of sensitive names.
std::string redact_semicolon_pairs(std::string_view value, std::string (*decode)(std::string_view),
                                   std::string_view marker) {
  std::string out;
  out.reserve(value.size());
  bool first = true;
  for (;;) {
    const std::size_t semicolon = value.find(';');
    const std::string_view piece = value.substr(0, semicolon);
    if (!first) out += ';';
    first = false;
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && is_sensitive_url_query_key(decode(piece.substr(0, eq)))) {
      out.append(piece.substr(0, eq + 1));
      out += marker;
    } else {
      out.append(piece);
    }
    if (semicolon == std::string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  return out;
}

std::string keep_as_is(std::string_view text) { return std::string(text); }

std::string decode_path_component(std::string_view text) { return text::utf8_lossy(url::percent_decode(text)); }

std::string redact_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      std::string name = decode_form_component(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : decode_form_component(pair.substr(eq + 1));
      value = is_sensitive_url_query_key(name)
                  ? std::string(kRedactedMarker)
                  : cut_text(redact_semicolon_pairs(value, &keep_as_is, kRedactedMarker), kQueryValueLimit);
      pairs.emplace_back(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return url::serialize_form_urlencoded(pairs);
}

// The path with the values of sensitive parameters (";jsessionid=...")
// hidden in each segment; the segment's own name stays.
std::string redact_path_parameters(std::string_view path) {
  const std::string marker = url::percent_encode(kRedactedMarker, url::EncodeSet::userinfo);
  std::string out;
  out.reserve(path.size());
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    const std::size_t semicolon = segment.find(';');
    if (semicolon == std::string_view::npos) {
      out.append(segment);
    } else {
      out.append(segment.substr(0, semicolon + 1));
      out += redact_semicolon_pairs(segment.substr(semicolon + 1), &decode_path_component, marker);
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where an address written inside free text ends: at white space, a
// control, or a character that quotes or brackets it in stack traces and
// messages.
bool ends_embedded_url(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  return std::string_view("\"'<>()`{}|\\^").find(c) != std::string_view::npos;
}

// The length of a trailing ":line" or ":line:column" of a stack frame.
std::size_t position_suffix(std::string_view candidate) {
  std::size_t end = candidate.size();
  std::size_t taken = 0;
  for (int part = 0; part < 2; ++part) {
    std::size_t digits = end;
    while (digits > 0 && is_digit(candidate[digits - 1])) --digits;
    if (digits == end || digits == 0 || candidate[digits - 1] != ':') break;
    end = digits - 1;
    taken = candidate.size() - end;
  }
  return taken;
}

std::size_t offset_in(const std::string& whole, std::string_view part) {
  return static_cast<std::size_t>(part.data() - whole.data());
}

// Decodes one scalar of valid or invalid UTF-8; invalid bytes count as one
// character each, so nothing is skipped silently.
char32_t next_scalar(std::string_view text, std::size_t& i, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[i]);
  std::size_t n = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
  if (i + n > text.size() || !text::is_valid_utf8(text.substr(i, n))) n = 1;
  char32_t scalar = byte;
  if (n > 1) {
    scalar = byte & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  length = n;
  return scalar;
}

}  // namespace

bool is_allowed_browser_url(std::string_view text) {
  if (text == "about:blank") return true;
  const url::UrlResult parsed = url::parse_url(text);
  return parsed && is_web_scheme(parsed->scheme());
}

std::optional<std::string> normalize_http_url(std::string_view text) {
  const url::UrlResult parsed = url::parse_url(text);
  if (!parsed || !is_web_scheme(parsed->scheme())) return std::nullopt;
  return parsed->href();
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // A prefix of invalid UTF-8 is cut at the limit itself; only a complete
  // lead-and-continuation run is stepped back over.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

std::string redact_url_query(std::string_view text) {
  const url::UrlResult parsed = url::parse_url(text);
  if (!parsed) return cut_text(text, kStoredTextLimit);
  const url::Url& address = *parsed;
  std::string href = address.href();
  if (const auto query = address.query()) {
    const std::size_t begin = offset_in(address.href(), *query);
    std::string rebuilt = href.substr(0, begin) + redact_query(*query);
    if (const auto fragment = address.fragment()) rebuilt += "#" + std::string(*fragment);
    href = std::move(rebuilt);
  }
  if (const std::string_view path = address.pathname(); path.find(';') != std::string_view::npos) {
    // The path comes before the query, so its offset still holds.
    href.replace(offset_in(address.href(), path), path.size(), redact_path_parameters(path));
  }
  if (!address.password().empty()) {
    // The path and query come after the user information, so the offsets
    // still hold.
    const std::size_t begin = offset_in(address.href(), address.password());
    href.replace(begin, address.password().size(), url::percent_encode(kRedactedMarker, url::EncodeSet::userinfo));
  }
  return cut_text(href, kStoredTextLimit);
}

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t mark = text.find("://", search);
    if (mark == std::string_view::npos) break;
    std::size_t begin = mark;
    while (begin > 0 && is_scheme_char(text[begin - 1])) --begin;
    while (begin < mark && !((text[begin] >= 'a' && text[begin] <= 'z') || (text[begin] >= 'A' && text[begin] <= 'Z')))
      ++begin;
    std::size_t end = mark + 3;
    while (end < text.size() && !ends_embedded_url(text[end])) ++end;
    search = end > mark + 3 ? end : mark + 3;
    if (begin == mark || begin < copied) continue;
    std::string_view candidate = text.substr(begin, end - begin);
    // Sentence punctuation after an address belongs to the text.
    while (!candidate.empty() && std::string_view(".,;!").find(candidate.back()) != std::string_view::npos)
      candidate.remove_suffix(1);
    const std::size_t suffix = position_suffix(candidate);
    const std::string_view address = candidate.substr(0, candidate.size() - suffix);
    const url::UrlResult parsed = url::parse_url(address);
    // Only what could hold a secret is rewritten; other addresses stay as
    // the page wrote them.
    if (!parsed || (!parsed->query() && parsed->password().empty() &&
                    parsed->pathname().find(';') == std::string_view::npos)) {
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    out += redact_url_query(address);
    out.append(candidate.substr(address.size()));
    copied = begin + candidate.size();
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool is_sensitive_url_query_key(std::string_view name) {
  if (is_sensitive_query_key(name) || holds_word(name, kSignedWords)) return true;
  // Signed tokens and request signatures grant what a token grants; "sig"
  // alone is matched only as the end of the name, so that "design" stays.
  const std::string folded = is_ascii(name) ? fold_query_name(name) : fold_query_name(text::lookalike_fold(name));
  return folded.ends_with(is_ascii(name) ? std::string("sig") : text::lookalike_fold("sig"));
}

bool is_sensitive_query_key(std::string_view name) { return holds_word(name, kSensitiveWords); }

std::string clean_page_title(std::string_view title) {
  const std::string kept = strip_control_chars(title, kTitleCharacters);
  return std::string(text::trim_white_space(kept));
}

std::optional<std::string> truncate_json_string(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return cut_text(value->get_ref<const std::string&>(), kStoredTextLimit);
}

std::string strip_control_chars(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < limit;) {
    std::size_t length = 1;
    const char32_t scalar = next_scalar(text, i, length);
    const bool control = scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
    if (!control) {
      out.append(text.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

std::vector<double> collect_json_numbers(const Json& values) {
  std::vector<double> numbers;
  if (!values.is_array()) return numbers;
  for (const Json& value : values) {
    if (value.is_number()) numbers.push_back(value.get<double>());
  }
  return numbers;
}

}  // namespace qv::browser

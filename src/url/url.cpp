// The URL parser: one pass over the input by the standard's state machine,
// building a record that is then serialized once.
#include "url/url.h"

#include <algorithm>

#include "text/utf8.h"
#include "url/record.h"

namespace qv::url {
namespace {

using detail::UrlRecord;

constexpr int kEnd = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_lower(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_lower(segment, ".%2e") || equals_lower(segment, "%2e.") ||
         equals_lower(segment, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  return text.size() == 2 || text[2] == '/' || text[2] == '\\' || text[2] == '?' || text[2] == '#';
}

// The input as the parser reads it: valid UTF-8, without leading and
// trailing C0 controls and spaces, without any tab or newline.
std::string clean_input(std::string_view input) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return text::is_valid_utf8(cleaned) ? cleaned : text::utf8_lossy(cleaned);
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

class Parser {
 public:
  Parser(std::string input, const UrlRecord* base) : input_(std::move(input)), base_(base) {}

  std::variant<UrlRecord, UrlError> run() {
    for (;; ++at_) {
      if (const auto error = step()) return *error;
      if (at_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return std::move(url_);
  }

 private:
  int c() const {
    return at_ >= 0 && at_ < static_cast<std::ptrdiff_t>(input_.size()) ? static_cast<unsigned char>(input_[at_])
                                                                           : kEnd;
  }
  // The input after the current character.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(at_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  std::string_view from_here() const {
    return at_ < static_cast<std::ptrdiff_t>(input_.size()) ? std::string_view(input_).substr(at_)
                                                            : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  // "/" ends a part of the path, and so does "\" in a special URL.
  bool is_slash(int ch) const { return ch == '/' || (ch == '\\' && special()); }
  void reprocess(State next) {
    state_ = next;
    --at_;
  }

  void shorten_path() {
    auto& path = url_.segments;
    if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void start_query() {
    url_.query = "";
    state_ = State::query;
  }
  void start_fragment() {
    url_.fragment = "";
    state_ = State::fragment;
  }

  void copy_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  std::optional<UrlError> step() {
    const int ch = c();
    switch (state_) {
      case State::scheme_start:
        if (is_alpha(ch)) {
          buffer_.push_back(ascii_lower(static_cast<char>(ch)));
          state_ = State::scheme;
        } else {
          reprocess(State::no_scheme);
        }
        return std::nullopt;

      case State::scheme:
        if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
          buffer_.push_back(ascii_lower(static_cast<char>(ch)));
        } else if (ch == ':') {
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::file;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = State::special_relative_or_authority;
          } else if (special()) {
            state_ = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state_ = State::path_or_authority;
            ++at_;
          } else {
            url_.opaque_path = true;
            state_ = State::opaque_path;
          }
        } else {
          // Not a scheme after all: read the whole input as a reference.
          buffer_.clear();
          state_ = State::no_scheme;
          at_ = -1;
        }
        return std::nullopt;

      case State::no_scheme:
        if (!base_ || (base_->opaque_path && ch != '#')) return UrlError::missing_scheme;
        if (base_->opaque_path) {
          url_.scheme = base_->scheme;
          url_.opaque_path = true;
          url_.opaque = base_->opaque;
          url_.query = base_->query;
          start_fragment();
        } else {
          reprocess(base_->scheme == "file" ? State::file : State::relative);
        }
        return std::nullopt;

      case State::special_relative_or_authority:
        if (ch == '/' && remaining().starts_with('/')) {
          state_ = State::special_authority_ignore_slashes;
          ++at_;
        } else {
          reprocess(State::relative);
        }
        return std::nullopt;

      case State::path_or_authority:
        if (ch == '/') {
          state_ = State::authority;
        } else {
          reprocess(State::path);
        }
        return std::nullopt;

      case State::relative:
        url_.scheme = base_->scheme;
        if (is_slash(ch)) {
          state_ = State::relative_slash;
        } else {
          copy_base_authority();
          url_.segments = base_->segments;
          url_.query = base_->query;
          if (ch == '?') {
            start_query();
          } else if (ch == '#') {
            start_fragment();
          } else if (ch != kEnd) {
            url_.query.reset();
            shorten_path();
            reprocess(State::path);
          }
        }
        return std::nullopt;

      case State::relative_slash:
        if (is_slash(ch)) {
          state_ = special() ? State::special_authority_ignore_slashes : State::authority;
        } else {
          copy_base_authority();
          reprocess(State::path);
        }
        return std::nullopt;

      case State::special_authority_slashes:
        if (ch == '/' && remaining().starts_with('/')) {
          state_ = State::special_authority_ignore_slashes;
          ++at_;
        } else {
          reprocess(State::special_authority_ignore_slashes);
        }
        return std::nullopt;

      case State::special_authority_ignore_slashes:
        if (ch != '/' && ch != '\\') reprocess(State::authority);
        return std::nullopt;

      case State::authority:
        if (ch == '@') {
          // Everything up to the last "@" is user information; an earlier
          // "@" belongs to it.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (std::size_t i = 0; i < buffer_.size(); ++i) {
            if (buffer_[i] == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            detail::append_percent_encoded(password_token_seen_ ? url_.password : url_.username,
                                           std::string_view(buffer_).substr(i, 1), EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (ch == kEnd || is_slash(ch) || ch == '?' || ch == '#') {
          if (at_sign_seen_ && buffer_.empty()) return UrlError::missing_host;
          at_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          buffer_.push_back(static_cast<char>(ch));
        }
        return std::nullopt;

      case State::host:
        if (ch == ':' && !inside_brackets_) {
          if (buffer_.empty()) return UrlError::missing_host;
          url_.host = detail::parse_host(buffer_, !special());
          if (!url_.host) return UrlError::invalid_host;
          buffer_.clear();
          state_ = State::port;
        } else if (ch == kEnd || is_slash(ch) || ch == '?' || ch == '#') {
          --at_;
          if (special() && buffer_.empty()) return UrlError::missing_host;
          url_.host = detail::parse_host(buffer_, !special());
          if (!url_.host) return UrlError::invalid_host;
          buffer_.clear();
          state_ = State::path_start;
        } else {
          if (ch == '[') inside_brackets_ = true;
          if (ch == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(ch));
        }
        return std::nullopt;

      case State::port:
        if (is_digit(ch)) {
          buffer_.push_back(static_cast<char>(ch));
        } else if (ch == kEnd || is_slash(ch) || ch == '?' || ch == '#') {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (const char digit : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              if (port > 65535) return UrlError::invalid_port;
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme) == value) {
              url_.port.reset();
            } else {
              url_.port = value;
            }
            buffer_.clear();
          }
          reprocess(State::path_start);
        } else {
          return UrlError::invalid_port;
        }
        return std::nullopt;

      case State::file:
        url_.scheme = "file";
        url_.host = "";
        if (ch == '/' || ch == '\\') {
          state_ = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.segments = base_->segments;
          url_.query = base_->query;
          if (ch == '?') {
            start_query();
          } else if (ch == '#') {
            start_fragment();
          } else if (ch != kEnd) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(from_here())) {
              shorten_path();
            } else {
              url_.segments.clear();
            }
            reprocess(State::path);
          }
        } else {
          reprocess(State::path);
        }
        return std::nullopt;

      case State::file_slash:
        if (ch == '/' || ch == '\\') {
          state_ = State::file_host;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_here()) && !base_->segments.empty() &&
                is_normalized_windows_drive_letter(base_->segments[0])) {
              url_.segments.push_back(base_->segments[0]);
            }
          }
          reprocess(State::path);
        }
        return std::nullopt;

      case State::file_host:
        if (ch == kEnd || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --at_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x" names a drive, not a host; the buffer becomes the
            // first path segment.
            state_ = State::path;
          } else if (buffer_.empty()) {
            url_.host = "";
            state_ = State::path_start;
          } else {
            url_.host = detail::parse_host(buffer_, false);
            if (!url_.host) return UrlError::invalid_host;
            if (*url_.host == "localhost") url_.host = "";
            buffer_.clear();
            state_ = State::path_start;
          }
        } else {
          buffer_.push_back(static_cast<char>(ch));
        }
        return std::nullopt;

      case State::path_start:
        if (special()) {
          state_ = State::path;
          if (ch != '/' && ch != '\\') --at_;
        } else if (ch == '?') {
          start_query();
        } else if (ch == '#') {
          start_fragment();
        } else if (ch != kEnd) {
          state_ = State::path;
          if (ch != '/') --at_;
        }
        return std::nullopt;

      case State::path:
        if (ch == kEnd || is_slash(ch) || ch == '?' || ch == '#') {
          const bool at_slash = is_slash(ch);
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!at_slash) url_.segments.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!at_slash) url_.segments.emplace_back();
          } else {
            if (url_.scheme == "file" && url_.segments.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.segments.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (ch == '?') {
            start_query();
          } else if (ch == '#') {
            start_fragment();
          }
        } else {
          detail::append_percent_encoded(buffer_, std::string_view(input_).substr(at_, 1), EncodeSet::path);
        }
        return std::nullopt;

      case State::opaque_path:
        if (ch == '?') {
          start_query();
        } else if (ch == '#') {
          start_fragment();
        } else if (ch != kEnd) {
          detail::append_percent_encoded(url_.opaque, std::string_view(input_).substr(at_, 1), EncodeSet::c0_control);
        }
        return std::nullopt;

      case State::query:
        if (ch == '#' || ch == kEnd) {
          detail::append_percent_encoded(*url_.query, buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
          buffer_.clear();
          if (ch == '#') {
            start_fragment();
          }
        } else {
          buffer_.push_back(static_cast<char>(ch));
        }
        return std::nullopt;

      case State::fragment:
        if (ch != kEnd) {
          detail::append_percent_encoded(*url_.fragment, std::string_view(input_).substr(at_, 1), EncodeSet::fragment);
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::string input_;
  const UrlRecord* base_;
  UrlRecord url_;
  State state_ = State::scheme_start;
  std::ptrdiff_t at_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

UrlResult parse_record(std::string_view input, const UrlRecord* base) {
  auto result = Parser(clean_input(input), base).run();
  if (auto* error = std::get_if<UrlError>(&result)) return *error;
  return detail::to_url(std::get<UrlRecord>(result));
}

}  // namespace

namespace detail {

Url to_url(const UrlRecord& record) {
  Url url;
  std::string& out = url.href_;
  out = record.scheme;
  url.scheme_end_ = out.size();
  out.push_back(':');
  url.has_host_ = record.host.has_value();
  if (record.host) {
    out += "//";
    url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = out.size();
    if (!record.username.empty() || !record.password.empty()) {
      out += record.username;
      url.username_end_ = url.password_begin_ = url.password_end_ = out.size();
      if (!record.password.empty()) {
        out.push_back(':');
        url.password_begin_ = out.size();
        out += record.password;
        url.password_end_ = out.size();
      }
      out.push_back('@');
    }
    url.host_begin_ = out.size();
    out += *record.host;
    url.host_end_ = out.size();
    if (record.port) out += ":" + std::to_string(*record.port);
  } else {
    url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ = url.host_begin_ =
        url.host_end_ = out.size();
  }
  url.port_end_ = out.size();
  url.port_ = record.port;
  // A path whose first segment is empty would read as "//host" without a
  // host of its own; "/." keeps it a path.
  if (!record.host && !record.opaque_path && record.segments.size() > 1 && record.segments[0].empty()) out += "/.";
  url.path_begin_ = out.size();
  url.opaque_path_ = record.opaque_path;
  if (record.opaque_path) {
    out += record.opaque;
  } else {
    for (const auto& segment : record.segments) {
      out.push_back('/');
      out += segment;
    }
  }
  url.query_begin_ = out.size();
  url.has_query_ = record.query.has_value();
  if (record.query) {
    out.push_back('?');
    out += *record.query;
  }
  url.fragment_begin_ = out.size();
  url.has_fragment_ = record.fragment.has_value();
  if (record.fragment) {
    out.push_back('#');
    out += *record.fragment;
  }
  return url;
}

UrlRecord to_record(const Url& url) {
  UrlRecord record;
  record.scheme = std::string(url.scheme());
  record.username = std::string(url.username());
  record.password = std::string(url.password());
  if (url.has_host_) record.host = std::string(url.hostname());
  record.port = url.port_;
  record.opaque_path = url.opaque_path_;
  const std::string_view path = url.pathname();
  if (url.opaque_path_) {
    record.opaque = std::string(path);
  } else if (!path.empty()) {
    // A non-opaque path is "/" and a segment, repeated.
    std::size_t from = 1;
    while (true) {
      const std::size_t slash = path.find('/', from);
      record.segments.emplace_back(path.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
  }
  if (const auto query = url.query()) record.query = std::string(*query);
  if (const auto fragment = url.fragment()) record.fragment = std::string(*fragment);
  return record;
}

}  // namespace detail

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::effective_port() const { return port_ ? port_ : default_port(scheme()); }

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return part(query_begin_ + 1, fragment_begin_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return part(fragment_begin_ + 1, href_.size());
}

std::string_view Url::search() const {
  return fragment_begin_ - query_begin_ <= 1 ? std::string_view() : part(query_begin_, fragment_begin_);
}

std::string_view Url::hash() const {
  return href_.size() - fragment_begin_ <= 1 ? std::string_view() : part(fragment_begin_, href_.size());
}

std::string Url::origin() const {
  const std::string_view name = scheme();
  if (name == "blob") {
    // The origin of a blob URL is that of the URL it wraps, when that is an
    // HTTP(S) URL.
    const auto inner = parse_url(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (name != "http" && name != "https" && name != "ws" && name != "wss" && name != "ftp") return "null";
  return std::string(protocol()) + "//" + std::string(host());
}

void Url::append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return;
  std::string query(this->query().value_or(""));
  std::string appended = serialize_form_urlencoded(pairs);
  if (!query.empty()) query.push_back('&');
  query += appended;
  auto record = detail::to_record(*this);
  record.query = std::move(query);
  *this = detail::to_url(record);
}

UrlResult parse_url(std::string_view input) { return parse_record(input, nullptr); }

UrlResult parse_url(std::string_view input, const Url& base) {
  const auto record = detail::to_record(base);
  return parse_record(input, &record);
}

}  // namespace qv::url

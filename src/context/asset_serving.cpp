#include "context/asset_serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "context/url.h"
#include "logging/log.h"
#include "text/utf8.h"
#include "url/url.h"

namespace qv::context {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Whether text ends with suffix, which is lower case, ignoring ASCII case.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Steps of the request path before components are split: one trailing "/"
// dropped, percent-decoded, empty -> "index.html", one leading "/" dropped.
std::string request_relative_path(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = text::utf8_lossy(url::percent_decode(request_path));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string normalise(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(i, end - i);
    if (!component.empty() && component != ".") {
      out += '/';
      out += component;
    }
    i = end + 1;
  }
  return out.empty() ? "/" : out;
}

HttpResponse status_only(int status) { return HttpResponse{status, {}, {}}; }

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The satisfiable ranges of a "bytes=" header for a file of `size` bytes;
// nothing when the header is malformed (the whole file is then served).
std::optional<std::vector<ByteRange>> parse_ranges(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  std::vector<ByteRange> ranges;
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view range_text = trim(header.substr(0, comma));
    const std::size_t dash = range_text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first_text = range_text.substr(0, dash);
    const std::string_view last_text = range_text.substr(dash + 1);
    if (first_text.empty()) {
      const auto suffix = parse_number(last_text);
      if (!suffix) return std::nullopt;
      if (*suffix > 0 && size > 0) ranges.push_back({size - std::min(*suffix, size), size - 1});
    } else {
      const auto first = parse_number(first_text);
      const auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_number(last_text);
      if (!first || !last || *last < *first) return std::nullopt;
      if (*first < size) ranges.push_back({*first, std::min(*last, size - 1)});
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return ranges;
}

bool read_at(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + start + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> fd_path(int fd) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ends_with_ci(name, lowered(key))) return &value;
  }
  return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".wasm", "application/wasm"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},     {".avif", "image/avif"},      {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"},   {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"},    {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".txt", "text/plain"},      {".md", "text/markdown"},     {".csv", "text/csv"},
      {".xml", "application/xml"}, {".pdf", "application/pdf"},  {".zip", "application/zip"},
      {".mp3", "audio/mpeg"},      {".wav", "audio/wav"},        {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},       {".webm", "video/webm"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (ends_with_ci(path, extension)) return type;
  }
  return "application/octet-stream";
}

std::string asset_path_for(std::string_view request_path) { return normalise(request_relative_path(request_path)); }

HttpResponse serve_app_asset(const AssetProvider& assets, const SecurityConfig& security,
                             std::string_view request_path, const NonceSource& nonce) {
  const std::string path = request_relative_path(request_path);
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    const std::string asset_path = normalise(candidate);
    std::optional<std::string> bytes = assets.get(asset_path);
    if (!bytes) continue;

    HttpResponse response;
    response.headers.emplace_back("Content-Type", std::string(mime_type_for(asset_path)));
    if (!asset_path.ends_with(".html")) {
      response.body = std::move(*bytes);
      return response;
    }
    if (!security.csp) {
      response.body = text::utf8_lossy(*bytes);
      return response;
    }
    if (security.disable_csp_completion) {
      response.body = text::utf8_lossy(*bytes);
      response.headers.emplace_back("Content-Security-Policy", policy_text(*security.csp));
      return response;
    }
    const std::vector<PolicyHash> hashes = assets.policy_hashes(asset_path);
    CompletedPage page = complete_page(*bytes, *security.csp, hashes, nonce);
    response.body = std::move(page.text);
    response.headers.emplace_back("Content-Security-Policy", std::move(page.policy));
    return response;
  }
  log::error(log::kContext, fmt::format("asset not found: {}", path));
  return status_only(404);
}

AssetScope AssetScope::resolve(const std::vector<std::string>& patterns, const std::filesystem::path& app_cache_dir) {
  static constexpr std::string_view kAppCache = "$APPCACHE";
  AssetScope scope;
  std::error_code ec;
  std::filesystem::path cache = std::filesystem::weakly_canonical(app_cache_dir, ec);
  if (ec) cache = app_cache_dir.lexically_normal();
  std::string cache_text = cache.string();
  while (cache_text.size() > 1 && cache_text.back() == '/') cache_text.pop_back();
  for (const std::string& pattern : patterns) {
    if (std::string_view(pattern).starts_with(kAppCache)) {
      scope.allowed_.push_back(GlobPattern::with_literal_prefix(cache_text, std::string_view(pattern).substr(kAppCache.size()),
                                                                GlobPattern::Mode::Path));
    } else {
      scope.allowed_.push_back(GlobPattern::compile(pattern, GlobPattern::Mode::Path));
    }
  }
  return scope;
}

bool AssetScope::allows(std::string_view path) const {
  for (const GlobPattern& pattern : allowed_) {
    if (pattern.matches(path)) return true;
  }
  return false;
}

HttpResponse serve_asset_protocol(const AssetScope& scope, std::string_view url,
                                  std::optional<std::string_view> range_header) {
  const auto parsed = try_parse_url(url);
  const bool asset_address = parsed && ((parsed->scheme == "asset" && parsed->host == "localhost") ||
                                        (parsed->scheme == "http" && parsed->host == "asset.localhost"));
  const std::string requested = asset_address ? url::percent_decode(std::string_view(parsed->path).substr(1)) : std::string();
  if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string::npos) {
    log::error(log::kContext, fmt::format("asset protocol: the address names no valid path: {}", url));
    return status_only(403);
  }

  // "..", "." and links resolved before the scope is consulted.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(requested, ec);
  if (ec) {
    log::error(log::kContext, fmt::format("asset protocol: the path cannot be resolved: {}", requested));
    return status_only(403);
  }
  if (!scope.allows(resolved.string())) {
    log::error(log::kContext, fmt::format("asset protocol not configured to allow the path: {}", requested));
    return status_only(403);
  }

  Fd file{::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      log::error(log::kContext, fmt::format("File does not exist at path: {}", requested));
      return status_only(404);
    }
    log::error(log::kContext, fmt::format("asset protocol: the file cannot be read: {}", requested),
               {{"error", std::generic_category().message(errno)}});
    return status_only(403);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    log::error(log::kContext, fmt::format("File does not exist at path: {}", requested));
    return status_only(404);
  }
  // The folders may have changed since they were resolved: judge the file
  // that was actually opened.
  const auto opened = fd_path(file.fd);
  if (!opened || !scope.allows(*opened)) {
    log::error(log::kContext, fmt::format("asset protocol not configured to allow the path: {}", requested));
    return status_only(403);
  }

  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::string type(mime_type_for(resolved.string()));
  HttpResponse response;
  const auto ranges = range_header ? parse_ranges(*range_header, size) : std::nullopt;
  if (!ranges) {
    if (!read_at(file.fd, 0, size, response.body)) return status_only(403);
    response.headers = {{"Content-Type", type}, {"Accept-Ranges", "bytes"}};
    return response;
  }
  if (ranges->empty()) {
    response.status = 416;
    response.headers = {{"Content-Range", fmt::format("bytes */{}", size)}};
    return response;
  }
  response.status = 206;
  if (ranges->size() == 1) {
    const ByteRange range = ranges->front();
    if (!read_at(file.fd, range.first, range.last - range.first + 1, response.body)) return status_only(403);
    response.headers = {{"Content-Type", type},
                        {"Accept-Ranges", "bytes"},
                        {"Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size)}};
    return response;
  }
  const std::string boundary = fmt::format("{:016x}", os_random_u64());
  for (const ByteRange& range : *ranges) {
    response.body += fmt::format("--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary, type,
                                 range.first, range.last, size);
    if (!read_at(file.fd, range.first, range.last - range.first + 1, response.body)) return status_only(403);
    response.body += "\r\n";
  }
  response.body += fmt::format("--{}--\r\n", boundary);
  response.headers = {{"Content-Type", fmt::format("multipart/byteranges; boundary={}", boundary)},
                      {"Accept-Ranges", "bytes"}};
  return response;
}

}  // namespace qv::context

#include "lsp/paths.h"

#include "errors/app_error.h"
#include "place/place.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kInvalidPath = "O caminho do documento LSP é inválido.";

bool has_parent_piece(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool needs_escape(unsigned char byte) {
  if (byte >= 0x80 || byte < 0x20 || byte == 0x7F) return true;
  switch (byte) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
    case '\\':
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void check_lsp_document_path(std::string_view root, std::string_view path) {
  if (path.empty() || path.size() > kMaxLspDocumentPathBytes) throw validation_error(kInvalidPath);
  if (path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    throw validation_error(kInvalidPath);
  }
  if (has_parent_piece(path)) throw validation_error(kInvalidPath);
  if (!absolute_path_is_within(root, path)) throw permission_denied_error(path);
}

std::string path_to_lsp_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + path.size());
  // A relative path still names a file the server can place under "/".
  if (path.empty() || path.front() != '/') uri.push_back('/');
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (needs_escape(byte)) {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0x0F]);
    } else {
      uri.push_back(c);
    }
  }
  return uri;
}

std::optional<std::string> lsp_uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  std::string path;
  path.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      const int high = hex_value(uri[i + 1]);
      const int low = hex_value(uri[i + 2]);
      if (high >= 0 && low >= 0) {
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    path.push_back(uri[i]);
  }
  if (!text::is_valid_utf8(path)) return std::nullopt;
  return path;
}

std::string workspace_folder_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("workspace") : std::string(name);
}

}  // namespace qv

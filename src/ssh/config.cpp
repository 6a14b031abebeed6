#include "ssh/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "runtime/fd_io.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kNotAFile = "O arquivo SSH config precisa ser um arquivo de até 1 MiB.";
constexpr std::string_view kNotUtf8 = "O SSH config precisa ser texto UTF-8 válido.";
constexpr std::string_view kTooManyHosts = "O SSH config excede o limite de 500 hosts explícitos.";
constexpr std::string_view kNoHosts = "Nenhum bloco Host explícito foi encontrado. Wildcards não são importados.";

struct HostBlock {
  std::vector<std::string> patterns;
  std::vector<std::string> unsupported_directives;
  std::optional<std::string> host_name;
  std::optional<std::string> user;
  std::optional<std::string> identity_file;
  std::optional<std::string> proxy_jump;
  std::optional<std::uint16_t> port;
};

// Decodes the scalar at `pos` of valid UTF-8 and returns its byte length.
std::size_t scalar_at(std::string_view text, std::size_t pos, char32_t& scalar) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (byte >= 0xF0) {
    length = 4;
    scalar = byte & 0x07;
  } else if (byte >= 0xE0) {
    length = 3;
    scalar = byte & 0x0F;
  } else if (byte >= 0xC0) {
    length = 2;
    scalar = byte & 0x1F;
  } else {
    scalar = byte;
    return 1;
  }
  length = std::min(length, text.size() - pos);
  for (std::size_t i = 1; i < length; ++i) scalar = (scalar << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return length;
}

// Byte offset and length of the first white-space scalar, or npos.
std::pair<std::size_t, std::size_t> find_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t scalar = 0;
    const std::size_t length = scalar_at(text, pos, scalar);
    if (text::is_white_space(scalar)) return {pos, length};
    pos += length;
  }
  return {std::string_view::npos, 0};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  while (!text.empty()) {
    const auto [pos, length] = find_white_space(text);
    if (pos == std::string_view::npos) {
      tokens.push_back(text);
      break;
    }
    tokens.push_back(text.substr(0, pos));
    text.remove_prefix(pos + length);
  }
  return tokens;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string expand_home(std::string value, const std::optional<std::filesystem::path>& home) {
  if (!home) return value;
  if (value == "~") return home->string();
  if (value.starts_with("~/") || value.starts_with("~\\")) return (*home / value.substr(2)).string();
  return value;
}

// The host of the first hop: no user, no port, no brackets.
std::optional<std::string> proxy_jump_host(std::string_view value) {
  std::string_view hop = text::trim_white_space(value.substr(0, value.find(',')));
  if (hop.empty() || equals_ascii_ignore_case(hop, "none")) return std::nullopt;
  if (const auto at = hop.rfind('@'); at != std::string_view::npos) hop.remove_prefix(at + 1);
  if (hop.starts_with('[')) {
    hop.remove_prefix(1);
    hop = hop.substr(0, hop.find(']'));
  } else {
    hop = hop.substr(0, hop.find(':'));
  }
  hop = strip_quotes(text::trim_white_space(hop));
  if (hop.empty()) return std::nullopt;
  return std::string(hop);
}

// A decimal number from 1 to 65535; leading zeros are part of a decimal
// number ("02222" is port 2222), anything else that is not a digit is not.
std::optional<std::uint16_t> parse_port(std::string_view value) {
  if (value.empty()) return std::nullopt;
  unsigned number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 65535) return std::nullopt;
  }
  if (number == 0) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

void set_once(std::optional<std::string>& field, std::string_view value) {
  if (field) return;
  const std::string_view stripped = strip_quotes(value);
  if (!stripped.empty()) field = std::string(stripped);
}

void handle_line(std::string_view line, std::vector<HostBlock>& blocks, std::optional<HostBlock>& current,
                 const std::optional<std::filesystem::path>& home) {
  line = text::trim_white_space(line.substr(0, line.find('#')));
  if (line.empty()) return;

  std::string_view keyword;
  std::string_view value;
  if (const auto equals = line.find('='); equals != std::string_view::npos) {
    keyword = text::trim_white_space(line.substr(0, equals));
    value = text::trim_white_space(line.substr(equals + 1));
  } else {
    const auto [pos, length] = find_white_space(line);
    keyword = line.substr(0, pos);
    value = pos == std::string_view::npos ? std::string_view() : text::trim_white_space(line.substr(pos + length));
  }

  if (equals_ascii_ignore_case(keyword, "host")) {
    if (current) blocks.push_back(std::move(*current));
    current.emplace();
    for (const std::string_view token : split_white_space(value)) {
      if (token.empty() || token.starts_with('!')) continue;
      if (token.find_first_of("*?") != std::string_view::npos) continue;
      current->patterns.emplace_back(token);
    }
    return;
  }
  if (!current || keyword.empty()) return;
  HostBlock& block = *current;

  if (equals_ascii_ignore_case(keyword, "user")) {
    set_once(block.user, value);
  } else if (equals_ascii_ignore_case(keyword, "hostname")) {
    set_once(block.host_name, value);
  } else if (equals_ascii_ignore_case(keyword, "identityfile")) {
    if (!block.identity_file) {
      const std::string_view stripped = strip_quotes(value);
      if (!stripped.empty()) block.identity_file = expand_home(std::string(stripped), home);
    }
  } else if (equals_ascii_ignore_case(keyword, "proxyjump")) {
    if (!block.proxy_jump) block.proxy_jump = proxy_jump_host(strip_quotes(value));
  } else if (equals_ascii_ignore_case(keyword, "port")) {
    if (!block.port) block.port = parse_port(value);
  } else {
    static constexpr std::string_view kUnsupported[] = {"match",        "include",       "proxycommand",
                                                         "localforward", "remoteforward", "dynamicforward"};
    for (const std::string_view name : kUnsupported) {
      if (!equals_ascii_ignore_case(keyword, name)) continue;
      std::string lowered = text::ascii_lower(keyword);
      if (std::find(block.unsupported_directives.begin(), block.unsupported_directives.end(), lowered) ==
          block.unsupported_directives.end()) {
        block.unsupported_directives.push_back(std::move(lowered));
      }
    }
  }
}

// Reads at most one byte past the limit, so that a file that grew after its
// size was checked is refused instead of read whole.
std::string read_limited(int fd) {
  std::string bytes;
  const int error = read_whole_fd(fd, bytes, kSshConfigMaxBytes);
  if (error == EFBIG) throw validation_error(kNotAFile);
  if (error != 0) throw validation_error(kNotUtf8);
  return bytes;
}

}  // namespace

std::vector<SshConfigHost> parse_ssh_config_text(std::string_view text,
                                                 const std::optional<std::filesystem::path>& home) {
  std::vector<HostBlock> blocks;
  std::optional<HostBlock> current;
  while (true) {
    const auto newline = text.find('\n');
    handle_line(text.substr(0, newline), blocks, current, home);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  if (current) blocks.push_back(std::move(*current));

  std::vector<SshConfigHost> hosts;
  for (const HostBlock& block : blocks) {
    for (const std::string& pattern : block.patterns) {
      if (hosts.size() >= kSshConfigMaxHosts) throw validation_error(kTooManyHosts);
      SshConfigHost host;
      host.alias = pattern;
      host.host = block.host_name.value_or(pattern);
      host.port = block.port.value_or(22);
      host.username = block.user.value_or("");
      host.identity_file = block.identity_file;
      host.proxy_jump = block.proxy_jump;
      host.unsupported_directives = block.unsupported_directives;
      hosts.push_back(std::move(host));
    }
  }
  if (hosts.empty()) throw validation_error(kNoHosts);
  return hosts;
}

std::vector<SshConfigHost> parse_ssh_config(const std::filesystem::path& path,
                                            const std::optional<std::filesystem::path>& home) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) throw app_error_from_io(io_error_from_errno(errno));
  // Anything but a regular file is refused: a folder or a link as the format
  // asks, and also a pipe or a device, whose read would never end.
  if (!S_ISREG(metadata.st_mode) || static_cast<std::uintmax_t>(metadata.st_size) > kSshConfigMaxBytes) {
    throw validation_error(kNotAFile);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw validation_error(kNotUtf8);
  std::string bytes;
  try {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) throw validation_error(kNotAFile);
    bytes = read_limited(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (!text::is_valid_utf8(bytes)) throw validation_error(kNotUtf8);
  return parse_ssh_config_text(bytes, home);
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::SshConfigHost> {
  using Form = Record<qv::SshConfigHost, JsonForm>;
  static constexpr std::string_view name = "SshConfigHost";
  static constexpr auto fields = std::tuple{
      Field{"alias", &SshConfigHost::alias},
      Field{"host", &SshConfigHost::host},
      Field{"port", &SshConfigHost::port},
      Field{"username", &SshConfigHost::username},
      Field{"identityFile", &SshConfigHost::identity_file},
      Field{"proxyJump", &SshConfigHost::proxy_jump},
      Field{"unsupportedDirectives", &SshConfigHost::unsupported_directives},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SshConfigHost)

}  // namespace qv::json

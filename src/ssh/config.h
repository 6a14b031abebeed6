// Import preview of an OpenSSH client configuration file: for each explicitly
// named host, the settings an SSH profile needs and the directives of its
// block that the import does not carry over. Nothing is stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"

namespace qv {

inline constexpr std::uintmax_t kSshConfigMaxBytes = 1'048'576;
inline constexpr std::size_t kSshConfigMaxHosts = 500;

struct SshConfigHost {
  std::string alias;
  std::string host;
  std::string username;
  std::vector<std::string> unsupported_directives;
  std::optional<std::string> identity_file;
  std::optional<std::string> proxy_jump;
  std::uint16_t port = 22;
  friend bool operator==(const SshConfigHost&, const SshConfigHost&) = default;
};

// Reads and parses the file. `home` expands "~" in IdentityFile; without it
// the value stays as written. Throws AppError.
std::vector<SshConfigHost> parse_ssh_config(const std::filesystem::path& path,
                                            const std::optional<std::filesystem::path>& home);

// The parse of text already read (valid UTF-8).
std::vector<SshConfigHost> parse_ssh_config_text(std::string_view text,
                                                 const std::optional<std::filesystem::path>& home);

}  // namespace qv

template <>
struct qv::json::Codec<qv::SshConfigHost> : qv::json::Declared<qv::SshConfigHost> {};
QV_JSON_DECLARED(qv::SshConfigHost)

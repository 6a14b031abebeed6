#include "task_runner/workspace_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "errors/app_error.h"
#include "place/handle.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr std::string_view kCwdMessage = "O cwd da task deve ser relativo e permanecer no workspace.";

std::string slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The second character (not byte) of a UTF-8 text, when there is one.
std::optional<std::string_view> second_character(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t first = 1;
  while (first < text.size() && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) ++first;
  if (first >= text.size()) return std::nullopt;
  std::size_t end = first + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(first, end - first);
}

AppError outside_root(std::string_view path) {
  return permission_denied_error(path);
}

}  // namespace

void validate_relative_cwd(std::string_view cwd) {
  const std::string copy = slashes(cwd);
  if (text::trim_white_space(copy).empty() || copy.size() > kMaxRelativeCwdBytes) throw validation_error(kCwdMessage);
  if (copy.front() == '/') throw validation_error(kCwdMessage);
  if (second_character(copy) == std::string_view(":")) throw validation_error(kCwdMessage);
  if (copy.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) throw validation_error(kCwdMessage);
  if (path_has_parent_segment(copy)) throw validation_error(kCwdMessage);
}

std::string normalize_workspace_path(std::string_view root, std::string_view relative) {
  std::string path = slashes(relative);
  const std::size_t first = path.find_first_not_of('/');
  path.erase(0, first == std::string::npos ? path.size() : first);
  std::string out(without_trailing_slashes(root));
  out += '/';
  out += path;
  return out;
}

bool path_has_parent_segment(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::optional<std::string> read_workspace_file(PlaceHandle& place, std::string_view relative, std::uint64_t limit) {
  PlaceFiles& files = place.files();
  if (!files.stat(relative)) return std::nullopt;
  std::string bytes;
  try {
    bytes = files.read(relative, limit);
  } catch (const AppError& error) {
    if (error.kind == AppErrorKind::NotFound) return std::nullopt;
    throw;
  }
  if (bytes.size() > limit) throw file_too_large_error(bytes.size(), limit);
  if (!text::is_valid_utf8(bytes)) throw binary_file_error();
  return bytes;
}

std::string resolve_task_cwd(PlaceHandle& place, SshSessionRegistry* sessions, std::string_view cwd) {
  validate_relative_cwd(cwd);
  const std::string& root = place.lease().identity.canonical_path;
  if (const Place::Ssh* ssh = place.place().as_ssh()) {
    const std::string remote = normalize_workspace_path(root, cwd);
    if (!sessions) throw not_found_error("sessão");
    const std::shared_ptr<SftpClient> client = session_sftp_client(*sessions, ssh->connection);
    std::string canonical;
    try {
      canonical = client->realpath(remote);
    } catch (const std::exception&) {
      throw validation_error("O cwd remoto da task não existe.");
    }
    if (!absolute_path_is_within(root, canonical)) throw outside_root(canonical);
    return canonical;
  }
  const std::string joined = root + "/" + slashes(cwd);
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(joined.c_str(), nullptr), &std::free);
  if (!real) throw validation_error(std::string("O cwd da task é inválido: ") + std::strerror(errno));
  const std::string canonical(real.get());
  if (!absolute_path_is_within(root, canonical)) throw outside_root(canonical);
  return canonical;
}

}  // namespace qv

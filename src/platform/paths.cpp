#include "platform/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace qv::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // The XDG rules ignore relative values.
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> base_dir(const char* variable, const char* fallback) {
  if (auto base = env_path(variable)) return base;
  if (auto home = home_dir()) return *home / fallback;
  return std::nullopt;
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs, a line such as
// XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<std::filesystem::path> user_documents_dir(const std::filesystem::path& home) {
  const auto config = base_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(in, line)) {
    if (line.rfind(kKey, 0) != 0 || line.back() != '"') continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
    if (value.empty() || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

// A path spelled canonically that the kernel walks to a folder without
// meeting a single symbolic link is its own canonical form: one walk in the
// kernel instead of realpath's readlink per component. Any failure (a link on
// the way, a file, a missing or refused component, a kernel without openat2)
// gives none, and the caller resolves the path the slow way, which also names
// the error.
std::optional<RealPath> real_folder_without_links(const std::string& path) {
  if (!is_canonical_spelling(path)) return std::nullopt;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  ::close(static_cast<int>(fd));
  return RealPath{path, 0, true};
}

}  // namespace

bool is_canonical_spelling(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

RealPath resolve_real_path(const std::string& path) {
  // The system calls would stop at the first NUL and resolve another path.
  if (path.find('\0') != std::string::npos) return RealPath{{}, EINVAL, false};
  if (std::optional<RealPath> fast = real_folder_without_links(path)) return std::move(*fast);
  RealPath result;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    result.error = errno;
    return result;
  }
  result.path = resolved.get();
  struct stat info;
  result.directory = ::stat(result.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  return result;
}

std::optional<std::filesystem::path> home_dir() { return env_path("HOME"); }

std::optional<std::filesystem::path> data_dir() {
  if (auto base = base_dir("XDG_DATA_HOME", ".local/share")) return *base / kAppIdentifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> cache_dir() {
  if (auto base = base_dir("XDG_CACHE_HOME", ".cache")) return *base / kAppIdentifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_dir() {
  if (auto base = env_path("XDG_RUNTIME_DIR")) return *base / kAppIdentifier;
  return std::nullopt;
}

std::filesystem::path log_dir(const std::filesystem::path& data_dir) { return data_dir / "logs"; }

std::filesystem::path documents_dir() {
  const auto home = home_dir();
  if (!home) return "/";
  if (auto documents = user_documents_dir(*home); documents && std::filesystem::is_directory(*documents)) {
    return *documents;
  }
  return *home;
}

PathComponents split_path_components(std::string_view text) {
  PathComponents out;
  out.absolute = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    start = end + 1;
  }
  return out;
}

bool local_path_is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  const PathComponents p = split_path_components(path.native());
  const PathComponents r = split_path_components(root.native());
  return p.absolute == r.absolute && r.parts.size() <= p.parts.size() &&
         std::equal(r.parts.begin(), r.parts.end(), p.parts.begin());
}

}  // namespace qv::platform

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "local/local_files.h"
#include "local/local_paths.h"
#include "place/files_impl.h"
#include "place/place.h"
#include "platform/paths.h"
#include "sftp/errors.h"
#include "sftp/reads.h"
#include "sftp/save.h"
#include "ssh/sftp_client.h"

namespace qv {
namespace {

constexpr std::uint32_t kTypeMask = 0170000;

AppError outside_error() { return validation_error("O caminho precisa ficar dentro da pasta do workspace."); }

PlaceEntryKind kind_of_mode(std::uint32_t mode) {
  switch (mode & kTypeMask) {
    case 0100000:
      return PlaceEntryKind::File;
    case 0040000:
      return PlaceEntryKind::Folder;
    case 0120000:
      return PlaceEntryKind::Link;
    default:
      return PlaceEntryKind::Other;
  }
}

bool by_name(const PlaceEntry& a, const PlaceEntry& b) { return a.name < b.name; }

// The folder part and the last component of a checked path ("" for the
// folder itself).
std::pair<std::string, std::string> split_last(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// ---- this machine -------------------------------------------------------------

class LocalPlaceFiles final : public PlaceFiles {
 public:
  explicit LocalPlaceFiles(std::string root) : root_(std::move(root)) {}

  std::optional<PlaceFileInfo> stat(std::string_view path) override {
    const std::optional<std::filesystem::path> resolved = resolve(path);
    if (!resolved) return std::nullopt;
    struct stat info {};
    if (::stat(resolved->c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throw map_local_io_error(errno, path);
    }
    return info_of(info);
  }

  std::string read(std::string_view path, std::uint64_t limit) override {
    const std::optional<std::filesystem::path> resolved = resolve(path);
    if (!resolved) throw not_found_error(path);
    return read_local_file_bounded(*resolved, path, limit);
  }

  void write_atomic(std::string_view path, std::string_view bytes) override {
    const auto [folder, name] = split_last(checked_place_path(path));
    if (name.empty()) throw validation_error("Isso é uma pasta, não um arquivo.");
    const std::optional<std::filesystem::path> parent = resolve(folder);
    if (!parent) throw not_found_error(folder.empty() ? std::string_view(root_) : std::string_view(folder));
    // A link at the target is replaced by the new file, never written through.
    const std::filesystem::path target = *parent / name;
    struct stat existing {};
    const bool replaces = ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    try {
      AtomicLocalFile file = open_atomic_local_file(target);
      file.write(bytes);
      if (replaces) file.set_permissions(existing.st_mode & 07777);
      flush_and_rename_local_file(std::move(file));
    } catch (const std::system_error& failure) {
      throw map_local_io_error(failure.code().value(), path);
    }
  }

  std::vector<PlaceEntry> list(std::string_view folder) override {
    const std::optional<std::filesystem::path> resolved = resolve(folder);
    if (!resolved) throw not_found_error(folder);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(resolved->c_str()), &::closedir);
    if (!dir) throw map_local_io_error(errno, folder);
    std::vector<PlaceEntry> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.push_back(PlaceEntry{name, info_of(info)});
    }
    std::sort(entries.begin(), entries.end(), by_name);
    return entries;
  }

 private:
  static PlaceFileInfo info_of(const struct stat& info) {
    return PlaceFileInfo{kind_of_mode(info.st_mode), static_cast<std::uint64_t>(info.st_size),
                         static_cast<std::int64_t>(info.st_mtim.tv_sec)};
  }

  // The canonical path, links resolved, checked to lie inside the root; none
  // when nothing is there.
  std::optional<std::filesystem::path> resolve(std::string_view path) const {
    const std::string relative = checked_place_path(path);
    const std::string joined = relative.empty() ? root_ : root_ + "/" + relative;
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(joined.c_str(), nullptr), &std::free);
    if (!real) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      throw map_local_io_error(errno, path);
    }
    std::filesystem::path canonical(real.get());
    if (!platform::local_path_is_inside(canonical, root_)) throw outside_error();
    return canonical;
  }

  std::string root_;
};

// ---- an SSH server ------------------------------------------------------------

class SftpPlaceFiles final : public PlaceFiles {
 public:
  SftpPlaceFiles(std::shared_ptr<SftpClient> client, std::string root)
      : client_(std::move(client)), root_(std::move(root)) {}

  std::optional<PlaceFileInfo> stat(std::string_view path) override {
    const std::optional<std::string> resolved = resolve(path);
    if (!resolved) return std::nullopt;
    try {
      return info_of(client_->stat(*resolved));
    } catch (const SftpError& failure) {
      if (missing(failure)) return std::nullopt;
      throw map_sftp_error(failure, path);
    }
  }

  std::string read(std::string_view path, std::uint64_t limit) override {
    const std::optional<std::string> resolved = resolve(path);
    if (!resolved) throw not_found_error(path);
    const SftpAttributes attributes = stat_readable_file(*client_, *resolved, limit);
    return sftp_read_file_bytes(*client_, *resolved, attributes.size);
  }

  void write_atomic(std::string_view path, std::string_view bytes) override {
    const auto [folder, name] = split_last(checked_place_path(path));
    if (name.empty()) throw validation_error("Isso é uma pasta, não um arquivo.");
    const std::optional<std::string> parent = resolve(folder);
    if (!parent) throw not_found_error(folder);
    upload_via_temp(*client_, (*parent == "/" ? "" : *parent) + "/" + name, pieces_of(bytes));
  }

  std::vector<PlaceEntry> list(std::string_view folder) override {
    const std::optional<std::string> resolved = resolve(folder);
    if (!resolved) throw not_found_error(folder);
    std::vector<PlaceEntry> entries;
    try {
      ScopedSftpHandle handle(*client_, client_->opendir(*resolved));
      while (std::optional<std::vector<SftpName>> names = client_->readdir(handle.get())) {
        for (SftpName& name : *names) {
          if (name.filename == "." || name.filename == "..") continue;
          entries.push_back(PlaceEntry{std::move(name.filename), info_of(name.attributes)});
        }
      }
    } catch (const SftpError& failure) {
      throw map_sftp_list_error(failure, folder);
    }
    std::sort(entries.begin(), entries.end(), by_name);
    return entries;
  }

 private:
  static bool missing(const SftpError& failure) {
    return failure.kind == SftpError::Kind::Status && failure.status == kSftpNoSuchFile;
  }

  static PlaceFileInfo info_of(const SftpAttributes& attributes) {
    PlaceFileInfo info;
    info.kind = attributes.permissions ? kind_of_mode(*attributes.permissions) : PlaceEntryKind::Other;
    info.size = attributes.size.value_or(0);
    if (attributes.mtime) info.modified = *attributes.mtime;
    return info;
  }

  // The server's canonical path, links resolved, checked to lie inside the
  // root; none when nothing is there.
  std::optional<std::string> resolve(std::string_view path) const {
    const std::string relative = checked_place_path(path);
    const std::string joined = relative.empty() ? root_ : (root_ == "/" ? "" : root_) + "/" + relative;
    std::string canonical;
    try {
      canonical = client_->realpath(joined);
    } catch (const SftpError& failure) {
      if (missing(failure)) return std::nullopt;
      throw map_sftp_error(failure, path);
    }
    if (!remote_path_is_within(root_, canonical)) throw outside_error();
    return canonical;
  }

  std::shared_ptr<SftpClient> client_;
  std::string root_;
};

}  // namespace

std::string checked_place_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.starts_with('/')) throw outside_error();
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") throw outside_error();
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

std::unique_ptr<PlaceFiles> local_place_files(std::string root) {
  return std::make_unique<LocalPlaceFiles>(std::move(root));
}

std::unique_ptr<PlaceFiles> sftp_place_files(std::shared_ptr<SftpClient> client, std::string root) {
  return std::make_unique<SftpPlaceFiles>(std::move(client), std::move(root));
}

}  // namespace qv

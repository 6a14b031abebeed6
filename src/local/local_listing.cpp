#include "local/local_listing.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "json/declared_forms.h"
#include "local/fs_util.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/fd_io.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "text_encoding/text_encoding.h"

namespace qv {
namespace fs = std::filesystem;
using namespace local_detail;

namespace {

// An opened folder being read; closes itself.
class Dir {
 public:
  // Takes ownership of `fd` (an O_RDONLY | O_DIRECTORY descriptor).
  explicit Dir(int fd) : dir_(::fdopendir(fd)) {
    if (!dir_) ::close(fd);
  }
  Dir(Dir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  bool ok() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and ".."; nullptr at the end or on error
  // (errno tells which).
  const dirent* next() {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (!entry) return nullptr;
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") return entry;
    }
  }

 private:
  DIR* dir_;
};

// Opens the folder `name` inside `parent` without following a link.
std::optional<Dir> open_child_dir(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Dir dir(fd);
  if (!dir.ok()) return std::nullopt;
  return dir;
}

bool is_skipped_folder(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kSkipped = {".git", "dist", "build", ".next", "target", ".cache",
                                                               "node_modules"};
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kSkipped.begin(), kSkipped.end(), lowered) != kSkipped.end();
}

// The first `count` Unicode scalars of valid UTF-8.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    --count;
  }
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

// ---- folder listing ----------------------------------------------------------------

std::vector<LocalEntry> list_local_dir(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path) {
  Resolved resolved = resolve_open(registry, root, path);
  UniqueFd fd;
  if (const Errno error = reopen(resolved.entry.fd.get(), O_RDONLY | O_DIRECTORY, fd)) {
    throw map_local_io_error(error, path);
  }
  Dir dir(fd.release());
  if (!dir.ok()) throw map_local_io_error(errno, path);

  const std::string folder = resolved.entry.path.native();
  // Joined by hand: a path object per entry costs more than the listing.
  const std::string prefix = folder.ends_with('/') ? folder : folder + '/';
  std::vector<LocalEntry> entries;
  for (;;) {
    const dirent* item = dir.next();
    if (!item) {
      if (errno != 0) {
        log::warn(log::kLocalFiles, "entrada local ilegível",
                  {{"error", io_error_from_errno(errno).text}, {"directory", display_local_path(folder)}});
      }
      break;
    }
    LocalEntry entry;
    entry.name = text::utf8_lossy(item->d_name);
    entry.path = display_local_path_text(prefix + item->d_name);
    struct stat st;
    if (const Errno error = lstat_at(dir.fd(), item->d_name, st)) {
      entry.kind = LocalEntryKind::File;
      entry.permission_denied = io_error_kind_from_errno(error) == IoErrorKind::PermissionDenied;
    } else {
      entry.kind = S_ISLNK(st.st_mode)   ? LocalEntryKind::Symlink
                   : S_ISDIR(st.st_mode) ? LocalEntryKind::Directory
                                         : LocalEntryKind::File;
      if (entry.kind == LocalEntryKind::File) entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.modified_at = timestamp_of(st);
    }
    entries.push_back(std::move(entry));
  }

  // Keys computed once; ties keep the listing's order.
  struct Key {
    bool not_directory;
    std::string name;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.push_back(Key{entries[i].kind != LocalEntryKind::Directory, text::to_lower(entries[i].name), i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.not_directory != b.not_directory) return !a.not_directory;
    if (const int order = a.name.compare(b.name); order != 0) return order < 0;
    return a.index < b.index;
  });
  std::vector<LocalEntry> sorted;
  sorted.reserve(entries.size());
  for (const Key& key : keys) sorted.push_back(std::move(entries[key.index]));
  return sorted;
}

// ---- archive listing --------------------------------------------------------------------

std::vector<ArchiveEntry> list_local_archive(AuthorizedLocalRoots& registry, std::string_view root,
                                             std::string_view path) {
  Resolved resolved = resolve_open(registry, root, path);
  const LocalFileContents contents = read_opened_file(resolved.entry.fd.get(), path, kLocalArchiveReadLimit);
  return list_archive_entries(contents.bytes);
}

// ---- search -------------------------------------------------------------------------------

namespace {

struct SearchState {
  std::string needle;
  bool contents = false;
  fs::path root;
  std::vector<LocalSearchHit> hits;

  bool full() const { return hits.size() >= kLocalSearchMaxHits; }
};

// `relative_raw` joins the components with a backslash (the shown form),
// `native` with "/" (the real path below the root).
void search_file(SearchState& state, int dir_fd, const char* name, const struct stat& st,
                 const std::string& relative_raw, const std::string& native) {
  const std::string relative = text::utf8_lossy(relative_raw);
  std::string display;
  auto display_path = [&]() -> const std::string& {
    if (display.empty()) display = display_local_path(state.root / native);
    return display;
  };

  if (!state.contents) {
    if (text::to_lower(relative).find(state.needle) != std::string::npos) {
      state.hits.push_back(LocalSearchHit{display_path(), relative, std::nullopt, std::nullopt, ""});
    }
    return;
  }

  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length == 0 || length > kLocalSearchMaxFileBytes) return;
  const int raw = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return;
  UniqueFd fd(raw);
  struct stat opened;
  if (stat_fd(fd.get(), opened) != 0 || !is_regular(opened)) return;
  std::string bytes;
  if (read_whole_fd(fd.get(), bytes, kLocalSearchMaxFileBytes, length) != 0) return;
  std::string text_content;
  try {
    text_content = decode_text_bytes(bytes).text;
  } catch (const AppError&) {
    return;
  }

  std::string_view rest(text_content);
  std::uint32_t line_number = 0;
  while (!rest.empty() && !state.full()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_number;
    const std::size_t at = text::to_lower(line).find(state.needle);
    if (at == std::string::npos) continue;
    LocalSearchHit hit;
    hit.path = display_path();
    hit.relative_path = relative;
    hit.line = line_number;
    hit.column = static_cast<std::uint32_t>(at + 1);
    hit.preview = std::string(first_scalars(text::trim_white_space(line), 240));
    state.hits.push_back(std::move(hit));
  }
}

}  // namespace

std::vector<LocalSearchHit> search_local_files(AuthorizedLocalRoots& registry, std::string_view root,
                                               std::string_view query, bool contents) {
  Resolved resolved = resolve_open(registry, root, root);
  const std::string_view trimmed = text::trim_white_space(query);
  if (trimmed.size() < 2) throw validation_error("Digite pelo menos 2 caracteres para buscar.");

  SearchState state;
  state.needle = text::to_lower(trimmed);
  state.contents = contents;
  state.root = resolved.entry.path;

  UniqueFd fd;
  if (reopen(resolved.entry.fd.get(), O_RDONLY | O_DIRECTORY, fd) != 0) return {};
  Dir first(fd.release());
  if (!first.ok()) return {};

  // Depth first, pre-order: a folder's entries are read as soon as the folder
  // is met, then its parent's listing continues.
  struct Level {
    Dir dir;
    std::string relative;  // raw bytes, components joined by a backslash
    std::string native;    // the same components joined by "/"
  };
  std::vector<Level> stack;
  stack.push_back(Level{std::move(first), std::string(), std::string()});
  while (!stack.empty() && !state.full()) {
    Level& level = stack.back();
    const dirent* item = level.dir.next();
    if (!item) {
      stack.pop_back();
      continue;
    }
    struct stat st;
    if (lstat_at(level.dir.fd(), item->d_name, st) != 0) continue;
    std::string relative = level.relative.empty() ? std::string(item->d_name) : level.relative + '\\' + item->d_name;
    std::string native = level.native.empty() ? std::string(item->d_name) : level.native + '/' + item->d_name;
    if (S_ISDIR(st.st_mode)) {
      if (is_skipped_folder(item->d_name)) continue;
      std::optional<Dir> child = open_child_dir(level.dir.fd(), item->d_name);
      if (child) stack.push_back(Level{std::move(*child), std::move(relative), std::move(native)});
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    search_file(state, level.dir.fd(), item->d_name, st, relative, native);
  }
  return std::move(state.hits);
}

// ---- path sizes ---------------------------------------------------------------------------

std::optional<std::uint64_t> measure_local_path(AuthorizedLocalRoots& registry, std::string_view path) {
  OpenedPath opened;
  if (canonicalize_open(path, opened) != 0) return std::nullopt;
  {
    std::vector<fs::path> roots;
    try {
      roots = *registry.roots.lock();
    } catch (const LockPoisoned&) {
      return std::nullopt;
    }
    const bool inside = std::any_of(roots.begin(), roots.end(),
                                    [&](const fs::path& root) { return platform::local_path_is_inside(opened.path, root); });
    if (!inside) return std::nullopt;
  }
  struct stat st;
  if (stat_fd(opened.fd.get(), st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);

  UniqueFd fd;
  if (reopen(opened.fd.get(), O_RDONLY | O_DIRECTORY, fd) != 0) return std::uint64_t{0};
  Dir first(fd.release());
  if (!first.ok()) return std::uint64_t{0};
  std::vector<Dir> stack;
  stack.push_back(std::move(first));
  std::uint64_t total = 0;
  std::uint64_t seen = 0;
  while (!stack.empty()) {
    const dirent* item = stack.back().next();
    if (!item) {
      stack.pop_back();
      continue;
    }
    if (++seen > kLocalPathSizeMaxEntries) return std::nullopt;
    const int parent = stack.back().fd();
    if (item->d_type == DT_DIR) {
      if (std::optional<Dir> child = open_child_dir(parent, item->d_name)) stack.push_back(std::move(*child));
      continue;
    }
    if (item->d_type == DT_LNK) continue;
    struct stat entry;
    if (lstat_at(parent, item->d_name, entry) != 0) continue;
    if (S_ISDIR(entry.st_mode)) {
      if (std::optional<Dir> child = open_child_dir(parent, item->d_name)) stack.push_back(std::move(*child));
    } else if (!S_ISLNK(entry.st_mode)) {
      total += static_cast<std::uint64_t>(entry.st_size);
    }
  }
  return total;
}

std::vector<std::optional<std::uint64_t>> measure_local_paths(AuthorizedLocalRoots& registry,
                                                              const std::vector<std::string>& paths) {
  std::vector<std::optional<std::uint64_t>> sizes;
  sizes.reserve(paths.size());
  for (const std::string& path : paths) sizes.push_back(measure_local_path(registry, path));
  return sizes;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::LocalEntryKind> {
  using Form = Enum<qv::LocalEntryKind, JsonForm>;
  static constexpr std::string_view name = "LocalEntryKind";
  static constexpr std::array variants{std::pair{LocalEntryKind::File, std::string_view("file")},
                                       std::pair{LocalEntryKind::Directory, std::string_view("directory")},
                                       std::pair{LocalEntryKind::Symlink, std::string_view("symlink")}};
};

template <>
struct JsonForm<qv::LocalEntry> {
  using Form = Record<qv::LocalEntry, JsonForm>;
  static constexpr std::string_view name = "LocalEntry";
  static constexpr auto fields = std::tuple{Field{"name", &LocalEntry::name},
                                            Field{"path", &LocalEntry::path},
                                            Field{"kind", &LocalEntry::kind},
                                            Field{"size", &LocalEntry::size},
                                            Field{"modifiedAt", &LocalEntry::modified_at},
                                            Field{"permissionDenied", &LocalEntry::permission_denied}};
};

template <>
struct JsonForm<qv::ArchiveEntry> {
  using Form = Record<qv::ArchiveEntry, JsonForm>;
  static constexpr std::string_view name = "ArchiveEntry";
  static constexpr auto fields =
      std::tuple{Field{"name", &ArchiveEntry::name}, Field{"size", &ArchiveEntry::size},
                 Field{"compressedSize", &ArchiveEntry::compressed_size}, Field{"isDir", &ArchiveEntry::is_dir}};
};

template <>
struct JsonForm<qv::LocalSearchHit> {
  using Form = Record<qv::LocalSearchHit, JsonForm>;
  static constexpr std::string_view name = "LocalSearchHit";
  static constexpr auto fields =
      std::tuple{Field{"path", &LocalSearchHit::path}, Field{"relativePath", &LocalSearchHit::relative_path},
                 Field{"line", &LocalSearchHit::line}, Field{"column", &LocalSearchHit::column},
                 Field{"preview", &LocalSearchHit::preview}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::LocalEntryKind)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::LocalEntry)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::ArchiveEntry)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::LocalSearchHit)

}  // namespace qv::json

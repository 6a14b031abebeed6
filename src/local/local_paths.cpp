#include "local/local_paths.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "local/fs_util.h"
#include "platform/paths.h"
#include "runtime/fd_io.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qv {
namespace fs = std::filesystem;
using namespace local_detail;

namespace {

constexpr std::string_view kReopenRootSuggestion = "Abra novamente esta pasta pelo seletor do workspace Local.";
constexpr std::string_view kOutsideRootSuggestion = "O Quorvalent só acessa caminhos dentro da pasta Local escolhida.";
constexpr std::string_view kOutsideRootChangeSuggestion = "O Quorvalent só altera caminhos dentro da pasta Local escolhida.";

AppError denied_with(std::string_view text, std::string_view suggestion) {
  return app_error_with_suggestion(
      new_app_error(AppErrorKind::PermissionDenied, fmt::format("Permissão negada ao acessar \"{}\".", text)),
      suggestion);
}

Guarded<std::vector<fs::path>>::Guard lock_roots(AuthorizedLocalRoots& registry) {
  try {
    return registry.roots.lock();
  } catch (const LockPoisoned& poisoned) {
    throw internal_error(poisoned.what());
  }
}

bool roots_contain(AuthorizedLocalRoots& registry, const platform::PathComponents& wanted) {
  auto roots = lock_roots(registry);
  return std::any_of(roots->begin(), roots->end(),
                     [&](const fs::path& stored) { return platform::split_path_components(stored.native()) == wanted; });
}

bool starts_with_drive_designator(std::string_view name) {
  const unsigned char first = static_cast<unsigned char>(name[0]);
  return name.size() >= 2 && ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) && name[1] == ':';
}

bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size()) {
      const unsigned char next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name;
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  if (const std::size_t dot = stem.find('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

// ---- roots -------------------------------------------------------------------

fs::path canonicalize_local_root(std::string_view root) {
  OpenedPath opened;
  if (const Errno error = canonicalize_open(root, opened)) throw map_local_io_error(error, root);
  struct stat st;
  if (stat_fd(opened.fd.get(), st) != 0 || !S_ISDIR(st.st_mode)) {
    throw validation_error("A pasta Local selecionada não é um diretório.");
  }
  return std::move(opened.path);
}

std::string authorize_local_root(AuthorizedLocalRoots& registry, std::string_view root) {
  fs::path canonical = canonicalize_local_root(root);
  std::string display = display_local_path(canonical);
  const platform::PathComponents wanted = platform::split_path_components(canonical.native());
  auto roots = lock_roots(registry);
  const bool present = std::any_of(roots->begin(), roots->end(), [&](const fs::path& stored) {
    return platform::split_path_components(stored.native()) == wanted;
  });
  if (!present) roots->push_back(std::move(canonical));
  return display;
}

fs::path require_authorized_local_root(AuthorizedLocalRoots& registry, std::string_view root) {
  if (roots_contain(registry, platform::split_path_components(root))) return fs::path(std::string(root));
  fs::path canonical = canonicalize_local_root(root);
  if (roots_contain(registry, platform::split_path_components(canonical.native()))) return canonical;
  throw denied_with(root, kReopenRootSuggestion);
}

std::vector<std::string> list_authorized_local_roots(AuthorizedLocalRoots& registry) {
  std::vector<std::pair<std::string, std::string>> keyed;
  {
    auto roots = lock_roots(registry);
    keyed.reserve(roots->size());
    for (const fs::path& stored : *roots) {
      std::string display = display_local_path(stored);
      std::string key = text::to_lower(display);
      keyed.emplace_back(std::move(key), std::move(display));
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [key, display] : keyed) out.push_back(std::move(display));
  return out;
}


// ---- resolution ----------------------------------------------------------------

namespace local_detail {

Resolved resolve_open(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path) {
  Resolved out;
  out.root = require_authorized_local_root(registry, root);
  if (const Errno error = canonicalize_open(path, out.entry)) throw map_local_io_error(error, path);
  if (!platform::local_path_is_inside(out.entry.path, out.root)) throw denied_with(path, kOutsideRootSuggestion);
  return out;
}

MutationTarget resolve_mutation_open(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path) {
  MutationTarget out;
  out.root = require_authorized_local_root(registry, root);
  const platform::PathComponents parts = platform::split_path_components(path);
  if (parts.parts.empty()) throw validation_error("Caminho local inválido.");
  std::string parent = parts.absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += parts.parts[i];
  }
  if (const Errno error = canonicalize_open(parent, out.parent)) throw map_local_io_error(error, path);
  if (!platform::local_path_is_inside(out.parent.path, out.root)) throw denied_with(path, kOutsideRootChangeSuggestion);
  const std::string_view last = parts.parts.back();
  if (last == "..") throw validation_error("Caminho local inválido.");
  out.name = std::string(last);
  out.path = out.parent.path / out.name;
  if (const Errno error = lstat_at(out.parent.fd.get(), out.name, out.st)) throw map_local_io_error(error, path);
  return out;
}

NewEntryTarget resolve_new_entry_open(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                                      std::string_view name) {
  validate_local_file_name(name);
  Resolved resolved = resolve_open(registry, root, folder);
  struct stat st;
  if (stat_fd(resolved.entry.fd.get(), st) != 0 || !S_ISDIR(st.st_mode)) {
    throw validation_error("A pasta de destino não é um diretório.");
  }
  NewEntryTarget out;
  out.folder = std::move(resolved.entry);
  out.name = std::string(name);
  out.path = out.folder.path / out.name;
  struct stat existing;
  if (::fstatat(out.folder.fd.get(), out.name.c_str(), &existing, 0) == 0) {
    throw validation_error(fmt::format("\"{}\" já existe.", display_local_path(out.path)));
  }
  return out;
}

namespace {

// The opened entry as a descriptor to read from, once it is known to be a
// regular file within the limit.
UniqueFd open_for_reading(int path_fd, std::string_view label, std::uint64_t limit, LocalFileMetadata& metadata) {
  struct stat st;
  if (const Errno error = stat_fd(path_fd, st)) throw map_local_io_error(error, label);
  // Only regular files are opened for reading: a FIFO would block and a
  // device has effects on open.
  if (!is_regular(st)) throw validation_error("Isso é uma pasta, não um arquivo.");
  UniqueFd fd;
  if (const Errno error = reopen(path_fd, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd)) throw map_local_io_error(error, label);
  if (const Errno error = stat_fd(fd.get(), st)) throw map_local_io_error(error, label);
  metadata = metadata_of(st);
  if (metadata.size > limit) throw file_too_large_error(metadata.size, limit);
  return fd;
}

}  // namespace

LocalFileContents read_opened_file(int path_fd, std::string_view label, std::uint64_t limit) {
  LocalFileContents out;
  const UniqueFd fd = open_for_reading(path_fd, label, limit, out.metadata);
  if (const Errno error = read_whole_fd(fd.get(), out.bytes, limit, out.metadata.size)) {
    if (error == EFBIG) throw file_too_large_error(out.bytes.size(), limit);
    throw map_local_io_error(error, label);
  }
  return out;
}

}  // namespace local_detail

fs::path resolve_authorized_local_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path) {
  return resolve_open(registry, root, path).entry.path;
}

fs::path resolve_authorized_local_mutation_path(AuthorizedLocalRoots& registry, std::string_view root,
                                                std::string_view path) {
  return resolve_mutation_open(registry, root, path).path;
}

fs::path resolve_new_local_entry_path(AuthorizedLocalRoots& registry, std::string_view root, std::string_view folder,
                                      std::string_view name) {
  return resolve_new_entry_open(registry, root, folder, name).path;
}

// ---- display and errors ----------------------------------------------------------

std::string display_local_path_text(std::string_view raw) {
  std::string text = text::utf8_lossy(raw);
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (text.size() >= kUnc.size() && std::string_view(text).starts_with(kUnc)) {
    return "\\\\" + text.substr(kUnc.size());
  }
  if (text.size() >= kVerbatim.size() && std::string_view(text).starts_with(kVerbatim)) {
    return text.substr(kVerbatim.size());
  }
  return text;
}

std::string display_local_path(const fs::path& path) { return display_local_path_text(path.native()); }

AppError map_local_io_error(const IoError& error, std::string_view text) {
  switch (error.kind) {
    case IoErrorKind::NotFound:
      return not_found_error(text);
    case IoErrorKind::PermissionDenied:
      return permission_denied_error(text);
    default:
      return internal_error(error.text);
  }
}

AppError map_local_io_error(int error_number, std::string_view text) {
  return map_local_io_error(io_error_from_errno(error_number), text);
}

AppError map_local_path_io_error(const IoError& error, const fs::path& path) {
  return map_local_io_error(error, display_local_path(path));
}

AppError map_local_path_io_error(int error_number, const fs::path& path) {
  return map_local_io_error(io_error_from_errno(error_number), display_local_path(path));
}

void validate_local_file_name(std::string_view name) {
  constexpr std::string_view kNotOneName = "Use apenas um nome, sem barras ou segmentos de caminho.";
  if (text::trim_white_space(name).empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos || has_control_character(name) ||
      starts_with_drive_designator(name)) {
    throw validation_error(kNotOneName);
  }
  if (is_reserved_device_name(name) || name.back() == ' ' || name.back() == '.' ||
      name.find_first_of("\"*:<>?|") != std::string_view::npos) {
    throw validation_error("O nome contém caracteres inválidos ou é reservado pelo Windows.");
  }
}

AppError invalid_image_name_error() { return validation_error("O nome da imagem não é válido."); }

// ---- whole-file reads ----------------------------------------------------------------

LocalFileContents read_local_file_limited(const fs::path& path, std::string_view label, std::uint64_t limit) {
  UniqueFd fd;
  // A link as the last component is opened as the link, and refused below.
  if (const Errno error = open_exact(path, O_PATH | O_NOFOLLOW, fd)) throw map_errno(error, label);
  return read_opened_file(fd.get(), label, limit);
}

std::string read_local_file_bounded(const fs::path& path, std::string_view label, std::uint64_t limit) {
  return read_local_file_limited(path, label, limit).bytes;
}

LocalFileReader open_local_file_reader(const fs::path& path, std::string_view label, std::uint64_t limit) {
  UniqueFd entry;
  if (const Errno error = open_exact(path, O_PATH | O_NOFOLLOW, entry)) throw map_errno(error, label);
  LocalFileMetadata metadata;
  UniqueFd fd = local_detail::open_for_reading(entry.get(), label, limit, metadata);
  return LocalFileReader(std::move(fd), metadata, label, limit);
}

std::size_t LocalFileReader::read(char* into, std::size_t room) {
  const ssize_t n = read_retrying(fd_.get(), into, room);
  if (n < 0) throw map_local_io_error(errno, label_);
  read_ += static_cast<std::uint64_t>(n);
  if (read_ > limit_) throw file_too_large_error(read_, limit_);
  return static_cast<std::size_t>(n);
}

LocalPathArg validate_local_path_arg(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.size() >= 32768) {
    throw validation_error("O caminho local informado é inválido.");
  }
  OpenedPath opened;
  if (canonicalize_open(path, opened) != 0) throw not_found_error("arquivo local");
  struct stat st;
  if (const Errno error = stat_fd(opened.fd.get(), st)) throw internal_error(io_error_from_errno(error).text);
  return LocalPathArg{text::utf8_lossy(opened.path.native()), S_ISDIR(st.st_mode)};
}

std::string local_timestamp_text(text::TimePoint time) { return text::rfc3339_auto(time); }

}  // namespace qv

#include "codex/runtime_update/installation.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "codex/connection.h"
#include "codex/runtime_update/refusals.h"
#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/libarchive.h"
#include "runtime/unique_fd.h"
#include "storage/file_replace.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIntegrityPrefix = "sha512-";
constexpr std::size_t kHashChunk = 65'536;

using codex_update::refuse;

using codex_update::refuse_errno;

bool is_reserved_device(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view name : {"con", "prn", "aux", "nul", "com1", "lpt1"}) {
    if (stem == name) return true;
  }
  return false;
}

// Reads the whole file, refusing one over `limit` bytes; nothing when it
// cannot be read or is too long.
std::optional<std::string> read_small_file(const fs::path& path, std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > limit) return std::nullopt;
  }
  return bytes;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      refuse_errno(errno);
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Descends from `root` through folders this unpacking made (or makes now),
// never through a link. Returns the descriptor of the last folder.
UniqueFd open_parent_folders(int root_fd, const std::vector<std::string_view>& folders) {
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) refuse_errno(errno);
  for (std::string_view name : folders) {
    const std::string component(name);
    if (::mkdirat(current.get(), component.c_str(), 0755) != 0 && errno != EEXIST) refuse_errno(errno);
    UniqueFd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) refuse_errno(errno);
    current = std::move(next);
  }
  return current;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

struct ArchiveReader {
  ArchiveReader() {
    load_libarchive();
    handle = archive_read_new();
    if (handle == nullptr) throw std::bad_alloc();
  }
  ~ArchiveReader() { archive_read_free(handle); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  struct archive* handle = nullptr;
};

// An archive that cannot be read further.
[[noreturn]] void refuse_stream(struct archive* reader) {
  const char* detail = archive_error_string(reader);
  throw app_error_from_io(io_error(IoErrorKind::Other, detail ? detail : "archive stream error"));
}

std::string inventory_text(std::string_view version, const std::map<std::string, std::string>& files) {
  std::string out = "{\"version\":" + json::write_compact(Json(std::string(version))) + ",\"files\":{";
  bool first = true;
  for (const auto& [path, hash] : files) {
    if (!first) out += ',';
    first = false;
    out += json::write_compact(Json(path));
    out += ':';
    out += json::write_compact(Json(hash));
  }
  out += "}}";
  return out;
}

bool is_lower_hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

fs::path native_updates_dir(const fs::path& runtime_dir) { return runtime_dir / "native-updates"; }

bool is_safe_package_path(std::string_view path) {
  if (path.empty()) return false;
  for (std::string_view component : split_path(path)) {
    if (component.empty() || component == "." || component == "..") return false;
    if (component.back() == ' ' || component.back() == '.') return false;
    for (const char c : component) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
      if (!allowed) return false;
    }
    if (is_reserved_device(component)) return false;
  }
  return true;
}

std::string hash_runtime_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) refuse_errno(errno);
  text::Sha256Hasher hasher;
  std::vector<char> buffer(kHashChunk);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      refuse_errno(errno);
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish_hex();
}

void verify_codex_package_integrity(std::string_view archive, std::string_view integrity) {
  constexpr std::string_view kMalformed = "Integridade SHA-512 ausente ou inválida.";
  if (integrity.size() <= 6 || !integrity.starts_with(kIntegrityPrefix)) refuse(kMalformed);
  const std::optional<std::string> expected = text::base64_decode(integrity.substr(kIntegrityPrefix.size()));
  if (!expected || expected->size() != 64) refuse(kMalformed);
  const text::Sha512Digest actual = text::sha512_bytes(archive);
  if (std::string_view(reinterpret_cast<const char*>(actual.data()), actual.size()) != *expected) {
    refuse("A integridade do pacote do Codex não confere. Nada foi instalado.");
  }
}

void unpack_codex_package(std::string_view archive, const fs::path& target, std::string_view expected_version) {
  ArchiveReader reader;
  archive_read_support_filter_gzip(reader.handle);
  archive_read_support_format_tar(reader.handle);
  if (archive_read_open_memory(reader.handle, archive.data(), archive.size()) != ARCHIVE_OK) {
    refuse_stream(reader.handle);
  }
  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) refuse_errno(errno);

  std::map<std::string, std::string> written;
  std::size_t count = 0;
  std::uint64_t total = 0;
  std::vector<char> buffer(kHashChunk);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.handle, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) refuse_stream(reader.handle);

    if (++count > kCodexPackageEntryLimit) refuse("O pacote contém arquivos demais.");

    const char* raw_name = archive_entry_pathname(entry);
    std::string path = raw_name ? raw_name : "";
    if (!text::is_valid_utf8(path)) refuse_stream(reader.handle);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (!is_safe_package_path(trimmed)) refuse("O pacote contém um caminho inseguro.");

    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) continue;
    const bool regular = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                         archive_entry_symlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
    if (!regular) refuse("Links e entradas especiais não são permitidos no runtime.");

    const la_int64_t declared_signed = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const std::uint64_t declared = declared_signed < 0 ? 0 : static_cast<std::uint64_t>(declared_signed);
    total = total > UINT64_MAX - declared ? UINT64_MAX : total + declared;
    if (total > kCodexExpandedLimit) refuse("O runtime expandido excede o limite permitido.");

    if (!std::string_view(path).starts_with(kCodexVendorPrefix)) continue;
    const std::string relative = path.substr(kCodexVendorPrefix.size());
    if (!is_safe_package_path(relative) || written.contains(relative)) {
      refuse("O pacote contém caminhos duplicados ou inválidos.");
    }

    std::vector<std::string_view> parts = split_path(relative);
    const std::string name(parts.back());
    parts.pop_back();
    const UniqueFd folder = open_parent_folders(root.get(), parts);
    // The executable bit comes from the entry; nothing else of its mode.
    const mode_t mode = (archive_entry_perm(entry) & 0100) != 0 ? 0755 : 0644;
    UniqueFd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) refuse_errno(errno);
    if (::fchmod(file.get(), mode) != 0) refuse_errno(errno);
    std::uint64_t copied = 0;
    for (;;) {
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), declared - copied));
      if (room == 0) break;
      const la_ssize_t got = archive_read_data(reader.handle, buffer.data(), room);
      if (got < 0) refuse("O pacote do Codex está incompleto.");
      if (got == 0) break;
      write_all(file.get(), buffer.data(), static_cast<std::size_t>(got));
      copied += static_cast<std::uint64_t>(got);
    }
    if (copied != declared) refuse("O pacote do Codex está incompleto.");
    if (::fsync(file.get()) != 0) refuse_errno(errno);
    file.reset();
    written.emplace(relative, hash_runtime_file(target / relative));
  }

  for (std::string_view required : kCodexRequiredFiles) {
    if (!written.contains(std::string(required))) refuse("O pacote não contém todos os componentes do Codex.");
  }
  const std::optional<std::string> manifest_bytes = read_small_file(target / "codex-package.json", UINT64_MAX);
  if (!manifest_bytes) refuse_errno(errno == 0 ? EIO : errno);
  Json manifest;
  try {
    manifest = json::parse(*manifest_bytes);
  } catch (const std::exception&) {
    refuse("Manifesto nativo inválido.");
  }
  const auto text_member = [&](const char* key) -> const std::string* {
    if (!manifest.is_object() || !manifest.contains(key) || !manifest[key].is_string()) return nullptr;
    return manifest[key].get_ptr<const std::string*>();
  };
  const std::string* version = text_member("version");
  const std::string* target_name = text_member("target");
  const bool layout_one = manifest.is_object() && manifest.contains("layoutVersion") &&
                          manifest["layoutVersion"].is_number_unsigned() &&
                          manifest["layoutVersion"].get<std::uint64_t>() == 1;
  if (!version || *version != expected_version || !target_name || *target_name != kCodexPackageTarget || !layout_one) {
    refuse("Versão nativa divergente do registro.");
  }

  const std::string inventory = inventory_text(expected_version, written);
  UniqueFd out(::openat(root.get(), "installation.json", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) refuse_errno(errno);
  write_all(out.get(), inventory.data(), inventory.size());
  if (::fsync(out.get()) != 0) refuse_errno(errno);
}

bool check_codex_installation_layout(const fs::path& folder, std::string_view version) {
  try {
    const std::optional<std::string> bytes = read_small_file(folder / "installation.json", kCodexInventoryLimit);
    if (!bytes) return false;
    const json::Document document = json::parse_document(*bytes);
    if (!document.duplicates.empty()) return false;
    const Json& inventory = document.value;
    if (!inventory.is_object() || !inventory.contains("version") || !inventory.contains("files")) return false;
    if (!inventory["version"].is_string() || inventory["version"].get<std::string>() != version) return false;
    const Json& files = inventory["files"];
    if (!files.is_object() || files.empty() || files.size() > kCodexPackageEntryLimit) return false;
    for (std::string_view required : kCodexRequiredFiles) {
      if (!files.contains(std::string(required))) return false;
    }
    // The members come in ascending order of their names.
    for (const auto& [path, hash] : files.items()) {
      if (!hash.is_string() || !is_safe_package_path(path)) return false;
      const std::string& listed = hash.get_ref<const std::string&>();
      if (!is_lower_hex_digest(listed) || hash_runtime_file(folder / path) != listed) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<ActiveCodexUpdate> resolve_active_codex_update(const fs::path& runtime_dir) {
  try {
    const fs::path updates = native_updates_dir(runtime_dir);
    const std::optional<std::string> bytes = read_small_file(updates / "active.json", kCodexActiveRecordLimit);
    if (!bytes) return std::nullopt;
    const Json record = json::parse(*bytes);
    if (!record.is_string()) return std::nullopt;
    const std::string version = record.get<std::string>();
    if (validate_codex_version(version) < validate_codex_version(kShippedCodexVersion)) return std::nullopt;
    const fs::path folder = updates / version;
    if (!check_codex_installation_layout(folder, version)) return std::nullopt;
    return ActiveCodexUpdate{folder / kCodexUpdatedExecutable, version};
  } catch (...) {
    return std::nullopt;
  }
}

void write_active_codex_update(const fs::path& runtime_dir, const std::optional<std::string>& version) {
  const fs::path updates = native_updates_dir(runtime_dir);
  std::error_code error;
  fs::create_directories(updates, error);
  if (error) throw app_error_from_io(error);
  std::string content = "null";
  if (version) {
    try {
      content = json::write_compact(Json(*version));
    } catch (const std::exception&) {
      refuse("Falha ao salvar atualização.");
    }
  }
  const fs::path temp = updates / ("active.json." + text::new_uuid_v4() + ".tmp");
  try {
    replace_file_by_rename(updates / "active.json", temp, content);
  } catch (...) {
    fs::remove(temp, error);
    throw;
  }
}

}  // namespace qv

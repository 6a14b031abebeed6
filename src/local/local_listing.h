// Read-only views of the user's files: folder listings, ZIP listings, a quick
// name or text search below a root, and the sizes of paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec_fwd.h"
#include "local/local_registry.h"

namespace qv {

enum class LocalEntryKind { File, Directory, Symlink };

struct LocalEntry {
  std::string name;
  std::string path;  // display form
  LocalEntryKind kind = LocalEntryKind::File;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
  bool permission_denied = false;
};

struct ArchiveEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  bool is_dir = false;
};

struct LocalSearchHit {
  std::string path;
  std::string relative_path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::string preview;
};

inline constexpr std::uint64_t kLocalArchiveReadLimit = 26'214'400;
inline constexpr std::size_t kLocalSearchMaxHits = 200;
inline constexpr std::uint64_t kLocalSearchMaxFileBytes = 1'048'576;
// A folder whose tree holds more entries than this is not measured.
inline constexpr std::uint64_t kLocalPathSizeMaxEntries = 2'000'000;

// Folders first, then files and links, each by lower-case name (stable).
std::vector<LocalEntry> list_local_dir(AuthorizedLocalRoots& registry, std::string_view root, std::string_view path);

// The members of a ZIP file inside the root, in central-directory order.
std::vector<ArchiveEntry> list_local_archive(AuthorizedLocalRoots& registry, std::string_view root,
                                             std::string_view path);
// The members of ZIP bytes, or validation "Não foi possível ler o .zip: {}".
std::vector<ArchiveEntry> list_archive_entries(std::string_view bytes);

// At most 200 hits below the whole root: relative paths (contents false) or
// text lines (contents true) that contain the query, case-insensitively.
std::vector<LocalSearchHit> search_local_files(AuthorizedLocalRoots& registry, std::string_view root,
                                               std::string_view query, bool contents);

// One size per path, in order; null where a path cannot be measured. Only
// paths inside an authorised root are measured, and a folder walk never
// leaves the folder (links are not followed) and stops at
// kLocalPathSizeMaxEntries entries.
std::vector<std::optional<std::uint64_t>> measure_local_paths(AuthorizedLocalRoots& registry,
                                                              const std::vector<std::string>& paths);
std::optional<std::uint64_t> measure_local_path(AuthorizedLocalRoots& registry, std::string_view path);

}  // namespace qv

template <>
struct qv::json::Codec<qv::LocalEntryKind> : qv::json::Declared<qv::LocalEntryKind> {};
QV_JSON_DECLARED(qv::LocalEntryKind)

template <>
struct qv::json::Codec<qv::LocalEntry> : qv::json::Declared<qv::LocalEntry> {};
QV_JSON_DECLARED(qv::LocalEntry)

template <>
struct qv::json::Codec<qv::ArchiveEntry> : qv::json::Declared<qv::ArchiveEntry> {};
QV_JSON_DECLARED(qv::ArchiveEntry)

template <>
struct qv::json::Codec<qv::LocalSearchHit> : qv::json::Declared<qv::LocalSearchHit> {};
QV_JSON_DECLARED(qv::LocalSearchHit)

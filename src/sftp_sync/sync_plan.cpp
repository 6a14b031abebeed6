#include "sftp_sync/sync_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "sftp/listing.h"
#include "text/digest.h"
#include "text/utf8.h"
#include "runtime/named_thread.h"

namespace qv {
namespace {

constexpr std::string_view kUnsafeRemoteRoot = "A pasta remota precisa ser um caminho absoluto seguro.";

// Splits on "/" keeping empty segments ("a//b" has three).
template <class F>
void for_each_segment(std::string_view text, F&& visit) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    visit(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

bool is_remote_folder(const SftpAttributes& attributes) {
  return attributes.permissions && (*attributes.permissions & 040000) != 0;
}

bool is_remote_link(const SftpAttributes& attributes) {
  return attributes.permissions && (*attributes.permissions & 0120000) == 0120000;
}

// A name as one folder listing gives it: it must be a single path segment,
// or a hostile server could make the walk read, and an apply write, beside
// or above the listed folder.
bool is_single_segment_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// ---- local walk -------------------------------------------------------------

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail_local_walk(const std::string& what, const std::string& path, int error_number) {
  throw internal_error(fmt::format("falha ao percorrer a pasta local {}: {}: {}", path, what, std::strerror(error_number)));
}

// The names of one folder, opened relative to the root without following a
// link in its last component (the walk never records a link as a folder).
std::vector<std::string> read_local_folder(int root_fd, const std::string& relative, const std::string& shown) {
  const int fd = relative.empty() ? ::dup(root_fd)
                                  : ::openat(root_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail_local_walk("abrir", shown, errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error_number = errno;
    ::close(fd);
    fail_local_walk("listar", shown, error_number);
  }
  if (relative.empty()) ::rewinddir(dir);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      const int error_number = errno;
      if (error_number != 0) {
        ::closedir(dir);
        fail_local_walk("listar", shown, error_number);
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// ---- hash -----------------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string_view sync_direction_text(SyncDirection direction) {
  return direction == SyncDirection::Upload ? "upload" : "download";
}

std::string_view sync_action_text(SyncAction action) { return action == SyncAction::Create ? "create" : "update"; }

void validate_sync_relative_path(std::string_view relative_path) {
  bool valid = !relative_path.empty() && relative_path.front() != '/' &&
               relative_path.find('\\') == std::string_view::npos &&
               relative_path.find('\0') == std::string_view::npos;
  if (valid) {
    for_each_segment(relative_path, [&](std::string_view segment) {
      if (segment.empty() || segment == "." || segment == "..") valid = false;
    });
  }
  if (!valid) throw validation_error(kInvalidRelativePath);
}

void validate_remote_sync_root(std::string_view remote_root) {
  bool valid = !remote_root.empty() && remote_root.front() == '/' && remote_root.find('\0') == std::string_view::npos;
  if (valid) {
    for_each_segment(remote_root, [&](std::string_view segment) {
      if (segment == "." || segment == "..") valid = false;
    });
  }
  if (!valid) throw validation_error(kUnsafeRemoteRoot);
}

std::string normalize_remote_sync_root(std::string_view remote_root) {
  if (remote_root == "/") return "/";
  while (!remote_root.empty() && remote_root.back() == '/') remote_root.remove_suffix(1);
  return std::string(remote_root);
}

std::string join_remote_sync_path(std::string_view remote_root, std::string_view relative_path) {
  // "/" and any root of only slashes trim to nothing: the result is "/" + relative.
  while (!remote_root.empty() && remote_root.back() == '/') remote_root.remove_suffix(1);
  std::string joined;
  joined.reserve(remote_root.size() + 1 + relative_path.size());
  joined.append(remote_root);
  joined.push_back('/');
  joined.append(relative_path);
  return joined;
}

std::string resolve_local_sync_root(const std::string& local_root) {
  return text::utf8_lossy(resolve_local_sync_root_path(local_root));
}

std::string resolve_local_sync_root_path(const std::string& local_root) {
  std::filesystem::path canonical;
  try {
    canonical = std::filesystem::canonical(std::filesystem::path(local_root));
  } catch (const std::filesystem::filesystem_error& failure) {
    throw app_error_from_io(failure.code());
  }
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw validation_error("Escolha uma pasta local existente para sincronizar.");
  }
  return canonical.native();
}

SyncTree walk_local_sync_tree(const std::string& canonical_root, const SyncPlanLimits& limits) {
  FdCloser root{::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) fail_local_walk("abrir", canonical_root, errno);

  std::uint64_t count = 0;
  const auto count_entry = [&] {
    if (++count > limits.local_entries) throw validation_error("A árvore local excede o limite de 20.000 itens.");
  };
  count_entry();  // the root itself

  SyncTree files;
  std::vector<std::string> pending{std::string()};  // relative folder paths, depth first
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const std::string shown = folder.empty() ? canonical_root : canonical_root + "/" + folder;
    std::vector<std::string> names = read_local_folder(root.fd, folder, shown);
    // Reversed onto the stack so that sub-folders are visited in listing order.
    std::vector<std::string> sub_folders;
    for (const std::string& name : names) {
      count_entry();
      const std::string relative = folder.empty() ? name : folder + "/" + name;
      struct stat info {};
      if (::fstatat(root.fd, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        fail_local_walk("ler os metadados de", canonical_root + "/" + relative, errno);
      }
      if (S_ISLNK(info.st_mode)) continue;
      if (S_ISDIR(info.st_mode)) {
        sub_folders.push_back(relative);
        continue;
      }
      // On this platform a backslash is part of a name, not a separator:
      // left as it is, the check below refuses it rather than letting it
      // name another file on the other side.
      validate_sync_relative_path(relative);
      SyncFileInfo file;
      file.size = static_cast<std::uint64_t>(info.st_size);
      if (info.st_mtim.tv_sec >= 0) file.modified = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
      files.emplace(relative, file);
    }
    for (auto it = sub_folders.rbegin(); it != sub_folders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return files;
}

RemoteFolderLister sftp_folder_lister(SftpClient& client) {
  return [&client](const std::string& folder) {
    std::vector<SftpName> names;
    read_remote_folder(client, folder, [&](std::vector<SftpName>&& batch) {
      std::move(batch.begin(), batch.end(), std::back_inserter(names));
    });
    return names;
  };
}

SyncTree walk_remote_sync_tree(const RemoteFolderLister& lister, const std::string& remote_root,
                               const SyncPlanLimits& limits, unsigned parallel) {
  using Listing = std::variant<std::vector<SftpName>, std::exception_ptr>;
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> folders;  // breadth-first order
    std::size_t next_to_list = 0;
    std::size_t next_to_take = 0;
    std::map<std::size_t, Listing> listed;
    bool stop = false;
  } shared;
  shared.folders.push_back(remote_root);

  parallel = std::max(1u, parallel);
  // Listings may run this far ahead of the folder being taken, which bounds
  // the names held in memory.
  const std::size_t window = static_cast<std::size_t>(parallel) * 4;

  const auto work = [&] {
    std::unique_lock lock(shared.mutex);
    while (true) {
      shared.changed.wait(lock, [&] {
        return shared.stop ||
               (shared.next_to_list < shared.folders.size() && shared.next_to_list < shared.next_to_take + window);
      });
      if (shared.stop) return;
      const std::size_t index = shared.next_to_list++;
      const std::string folder = shared.folders[index];
      lock.unlock();
      Listing listing;
      try {
        listing = lister(folder);
      } catch (...) {
        listing = std::current_exception();
      }
      lock.lock();
      shared.listed.emplace(index, std::move(listing));
      shared.changed.notify_all();
    }
  };

  std::vector<NamedThread> workers;
  struct Joiner {
    Shared& shared;
    std::vector<NamedThread>& workers;
    ~Joiner() {
      {
        std::lock_guard lock(shared.mutex);
        shared.stop = true;
      }
      shared.changed.notify_all();
      for (NamedThread& worker : workers) worker.join();
    }
  } joiner{shared, workers};
  for (unsigned i = 0; i < parallel; ++i) workers.emplace_back("sync-list", work);

  const std::string prefix = remote_root == "/" ? std::string() : normalize_remote_sync_root(remote_root);
  std::uint64_t count = 0;
  SyncTree files;
  while (true) {
    std::string folder;
    Listing listing;
    {
      std::unique_lock lock(shared.mutex);
      if (shared.next_to_take == shared.folders.size()) break;
      shared.changed.wait(lock, [&] { return shared.listed.count(shared.next_to_take) != 0; });
      const auto found = shared.listed.find(shared.next_to_take);
      listing = std::move(found->second);
      shared.listed.erase(found);
      folder = shared.folders[shared.next_to_take];
      ++shared.next_to_take;
      shared.changed.notify_all();
    }
    if (auto* failure = std::get_if<std::exception_ptr>(&listing)) {
      try {
        std::rethrow_exception(*failure);
      } catch (const SftpError& error) {
        throw app_error_from_sftp(error.what());
      }
    }
    std::vector<std::string> sub_folders;
    for (const SftpName& name : std::get<std::vector<SftpName>>(listing)) {
      if (name.filename == "." || name.filename == "..") continue;
      if (++count > limits.remote_entries) throw validation_error("A árvore remota excede o limite de 20.000 itens.");
      if (!is_single_segment_name(name.filename)) throw validation_error(kInvalidRelativePath);
      std::string full = join_remote_sync_path(folder, name.filename);
      if (is_remote_folder(name.attributes)) {
        sub_folders.push_back(std::move(full));
        continue;
      }
      if (is_remote_link(name.attributes)) continue;
      std::string_view relative = full;
      if (relative.substr(0, prefix.size()) == prefix) relative.remove_prefix(prefix.size());
      while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
      validate_sync_relative_path(relative);
      files.emplace(std::string(relative), SyncFileInfo{name.attributes.size.value_or(0), name.attributes.mtime});
    }
    if (!sub_folders.empty()) {
      std::lock_guard lock(shared.mutex);
      for (std::string& sub : sub_folders) shared.folders.push_back(std::move(sub));
      shared.changed.notify_all();
    }
  }
  return files;
}

SftpSyncPlan compare_sync_trees(SyncDirection direction, std::string local_root, std::string remote_root,
                                const SyncTree& local, const SyncTree& remote, const SyncPlanLimits& limits) {
  const SyncTree& source = direction == SyncDirection::Upload ? local : remote;
  const SyncTree& destination = direction == SyncDirection::Upload ? remote : local;

  SftpSyncPlan plan;
  plan.direction = direction;
  plan.local_root = std::move(local_root);
  plan.remote_root = std::move(remote_root);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [relative, file] : source) {
    const auto counterpart = destination.find(relative);
    if (counterpart == destination.end()) {
      plan.entries.push_back({relative, SyncAction::Create, file.size});
      continue;
    }
    const SyncFileInfo& other = counterpart->second;
    // Two seconds of slack absorb file systems that keep coarse times.
    const bool newer = file.modified && other.modified &&
                       *file.modified > (*other.modified > kMax - 2 ? kMax : *other.modified + 2);
    if (file.size != other.size || newer) {
      plan.entries.push_back({relative, SyncAction::Update, file.size});
    } else {
      ++plan.unchanged_files;
    }
  }
  for (const auto& [relative, file] : destination) {
    if (!source.count(relative)) ++plan.destination_only_files;
  }

  std::sort(plan.entries.begin(), plan.entries.end(),
            [](const SyncPlanEntry& a, const SyncPlanEntry& b) { return a.relative_path < b.relative_path; });
  if (plan.entries.size() > limits.plan_entries) {
    throw validation_error(fmt::format("A sincronização exige {} arquivos; o limite por operação é {}. Escolha uma pasta menor.",
                                       plan.entries.size(), limits.plan_entries));
  }
  for (const SyncPlanEntry& entry : plan.entries) {
    if (plan.total_bytes > kMax - entry.size) throw validation_error("O tamanho da sincronização excede o limite.");
    plan.total_bytes += entry.size;
  }
  if (plan.total_bytes > limits.total_bytes) {
    throw validation_error("A sincronização excede o limite de 5 GiB por operação.");
  }
  return plan;
}

std::string hash_sync_plan(SyncDirection direction, std::string_view local_root, std::string_view remote_root,
                           const std::vector<SyncPlanEntry>& entries) {
  std::string canonical = "[";
  append_json_string(canonical, sync_direction_text(direction));
  canonical.push_back(',');
  append_json_string(canonical, local_root);
  canonical.push_back(',');
  append_json_string(canonical, remote_root);
  canonical += ",[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) canonical.push_back(',');
    canonical += "{\"relativePath\":";
    append_json_string(canonical, entries[i].relative_path);
    canonical += ",\"action\":";
    append_json_string(canonical, sync_action_text(entries[i].action));
    canonical += ",\"size\":";
    canonical += std::to_string(entries[i].size);
    canonical.push_back('}');
  }
  canonical += "]]";
  return text::sha256_hex(canonical);
}

SftpSyncPlan build_sftp_sync_plan(SftpClient& client, const std::string& local_root, const std::string& remote_root,
                                  SyncDirection direction, const SyncPlanLimits& limits) {
  const std::string canonical_local = resolve_local_sync_root_path(local_root);
  SyncTree local;
  try {
    local = walk_local_sync_tree(canonical_local, limits);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& failure) {
    throw internal_error(failure);
  }

  validate_remote_sync_root(remote_root);
  std::string canonical_remote;
  SftpAttributes attributes;
  try {
    canonical_remote = client.realpath(remote_root);
  } catch (const SftpError& error) {
    throw app_error_from_sftp(error.what());
  }
  validate_remote_sync_root(canonical_remote);
  try {
    attributes = client.stat(canonical_remote);
  } catch (const SftpError& error) {
    throw app_error_from_sftp(error.what());
  }
  if (!is_remote_folder(attributes)) throw validation_error("Escolha uma pasta remota existente para sincronizar.");
  std::string normalized_remote = normalize_remote_sync_root(canonical_remote);

  const SyncTree remote = walk_remote_sync_tree(sftp_folder_lister(client), normalized_remote, limits);
  SftpSyncPlan plan = compare_sync_trees(direction, text::utf8_lossy(canonical_local), std::move(normalized_remote),
                                         local, remote, limits);
  plan.local_root_path = canonical_local;
  plan.plan_hash = hash_sync_plan(plan.direction, plan.local_root, plan.remote_root, plan.entries);
  return plan;
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::SyncDirection> {
  using Form = Enum<qv::SyncDirection, JsonForm>;
  static constexpr std::string_view name = "SyncDirection";
  static constexpr std::array variants{std::pair{SyncDirection::Upload, std::string_view("upload")},
                                       std::pair{SyncDirection::Download, std::string_view("download")}};
};

template <>
struct JsonForm<qv::SyncAction> {
  using Form = Enum<qv::SyncAction, JsonForm>;
  static constexpr std::string_view name = "SyncAction";
  static constexpr std::array variants{std::pair{SyncAction::Create, std::string_view("create")},
                                       std::pair{SyncAction::Update, std::string_view("update")}};
};

template <>
struct JsonForm<qv::SyncPlanEntry> {
  using Form = Record<qv::SyncPlanEntry, JsonForm>;
  static constexpr std::string_view name = "SyncPlanEntry";
  static constexpr auto fields =
      std::tuple{Field{"relativePath", &SyncPlanEntry::relative_path}, Field{"action", &SyncPlanEntry::action},
                 Field{"size", &SyncPlanEntry::size}};
};

template <>
struct JsonForm<qv::SftpSyncPlan> {
  using Form = Record<qv::SftpSyncPlan, JsonForm>;
  static constexpr std::string_view name = "SftpSyncPlan";
  static constexpr auto fields = std::tuple{Field{"direction", &SftpSyncPlan::direction},
                                            Field{"localRoot", &SftpSyncPlan::local_root},
                                            Field{"remoteRoot", &SftpSyncPlan::remote_root},
                                            Field{"entries", &SftpSyncPlan::entries},
                                            Field{"totalBytes", &SftpSyncPlan::total_bytes},
                                            Field{"unchangedFiles", &SftpSyncPlan::unchanged_files},
                                            Field{"destinationOnlyFiles", &SftpSyncPlan::destination_only_files},
                                            Field{"planHash", &SftpSyncPlan::plan_hash}};
};

template <>
struct JsonForm<qv::SftpSyncResult> {
  using Form = Record<qv::SftpSyncResult, JsonForm>;
  static constexpr std::string_view name = "SftpSyncResult";
  static constexpr auto fields = std::tuple{Field{"filesTransferred", &SftpSyncResult::files_transferred},
                                            Field{"bytesTransferred", &SftpSyncResult::bytes_transferred}};
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::SyncDirection)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SyncAction)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SyncPlanEntry)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpSyncPlan)
QV_JSON_DEFINE_DECLARED(JsonForm, qv::SftpSyncResult)

}  // namespace qv::json

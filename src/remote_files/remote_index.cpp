#include "remote_files/remote_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/declared_forms.h"
#include "logging/log.h"
#include "runtime/deadline.h"
#include "runtime/task_pool.h"
#include "ssh/session_registry.h"
#include "storage/json_store.h"
#include "text/digest.h"

namespace qv {
namespace {

constexpr char kPoisoned[] = "lock do índice remoto envenenado";

AppError over_limits_error() { return validation_error("O índice remoto excede os limites de persistência."); }

bool path_fits(const std::string& text) { return text.size() <= kRemoteIndexMaxPathBytes; }

bool snapshot_is_valid(const RemoteIndexSnapshot& snapshot) {
  if (snapshot.profile_id.empty()) return false;
  if (snapshot.root.empty() || snapshot.root.front() != '/') return false;
  if (snapshot.files.size() > kRemoteIndexMaxFiles) return false;
  return std::all_of(snapshot.files.begin(), snapshot.files.end(), [](const WorkspaceFileEntry& file) {
    return !file.path.empty() && file.path.front() == '/' && path_fits(file.path) && path_fits(file.relative_path);
  });
}

}  // namespace

RemoteIndexStore::RemoteIndexStore(std::filesystem::path path, RemoteIndexData data)
    : path_(std::move(path)), data_(kPoisoned, std::move(data)) {}

std::uint64_t remote_index_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string remote_index_key(const std::string& profile_id, const std::string& root,
                             const WorkspaceSearchOptions& options) {
  std::string bytes;
  bytes.reserve(profile_id.size() + root.size() + 256);
  bytes.append(profile_id);
  bytes.push_back('\0');
  bytes.append(root);
  bytes.push_back('\0');
  bytes.append(canonical_options_text(options));
  return text::sha256_hex(bytes);
}

void prune_remote_index(RemoteIndexData& data) {
  std::erase_if(data.snapshots, [](const auto& item) { return !snapshot_is_valid(item.second); });

  std::vector<std::pair<std::uint64_t, std::string>> newest_first;
  newest_first.reserve(data.snapshots.size());
  for (const auto& [key, snapshot] : data.snapshots) newest_first.emplace_back(snapshot.updated_unix, key);
  std::stable_sort(newest_first.begin(), newest_first.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  std::size_t total = 0;
  std::size_t kept = 0;
  bool over_total = false;
  for (const auto& [updated, key] : newest_first) {
    const auto it = data.snapshots.find(key);
    total += it->second.files.size();
    if (total > kRemoteIndexMaxTotalFiles) over_total = true;
    if (over_total || kept >= kRemoteIndexMaxSnapshots) {
      data.snapshots.erase(it);
      continue;
    }
    ++kept;
  }
}

void save_remote_index_store(const std::filesystem::path& path, const RemoteIndexData& data) {
  save_json_store(path, data);
}

std::shared_ptr<RemoteIndexStore> load_remote_index_store(const std::filesystem::path& data_dir,
                                                          StoreNotices* notices) {
  auto loaded = load_store_in<RemoteIndexData>(data_dir, kRemoteIndexFileName, kPoisoned, RemoteIndexData{}, notices);
  RemoteIndexData data = std::move(*loaded->value.lock());
  if (data.schema_version > kRemoteIndexSchemaVersion) {
    throw validation_error(
        fmt::format("O índice remoto usa schemaVersion {}, ainda não suportado.", data.schema_version));
  }
  data.schema_version = kRemoteIndexSchemaVersion;
  prune_remote_index(data);
  return std::make_shared<RemoteIndexStore>(loaded->path, std::move(data));
}

std::optional<RemoteFileListing> lookup_remote_index(RemoteIndexStore& store, const std::string& profile_id,
                                                     const std::string& root, const WorkspaceSearchOptions& options,
                                                     std::uint64_t now) {
  const std::string key = remote_index_key(profile_id, root, options);
  try {
    auto data = store.data().lock();
    const auto it = data->snapshots.find(key);
    if (it == data->snapshots.end()) return std::nullopt;
    const RemoteIndexSnapshot& snapshot = it->second;
    if (snapshot.profile_id != profile_id || snapshot.root != root) return std::nullopt;
    const std::uint64_t age = now > snapshot.updated_unix ? now - snapshot.updated_unix : 0;
    if (age > kRemoteIndexFreshSecs) return std::nullopt;
    return RemoteFileListing{snapshot.files, !snapshot.incomplete.value_or(false)};
  } catch (const LockPoisoned&) {
    // A lookup only spares a listing; without the index the caller lists live.
    return std::nullopt;
  }
}

void store_remote_index(RemoteIndexStore& store, const std::string& profile_id, const std::string& root,
                        const WorkspaceSearchOptions& options, const RemoteFileListing& listing, std::uint64_t now) {
  if (listing.files.size() > kRemoteIndexMaxFiles) throw over_limits_error();
  for (const WorkspaceFileEntry& file : listing.files) {
    if (!path_fits(file.path) || !path_fits(file.relative_path)) throw over_limits_error();
  }
  const std::string key = remote_index_key(profile_id, root, options);
  try {
    // A failed save refuses the store and keeps the change in memory.
    store.data().with([&](RemoteIndexData& data) {
      RemoteIndexSnapshot snapshot{profile_id, root, now, listing.files, std::nullopt};
      if (!listing.complete) snapshot.incomplete = true;
      data.snapshots.insert_or_assign(key, std::move(snapshot));
      prune_remote_index(data);
      save_remote_index_store(store.path(), data);
    });
  } catch (const LockPoisoned&) {
    throw internal_error(kPoisoned);
  }
}

void invalidate_remote_index(RemoteIndexStore& store, const std::string& profile_id) {
  try {
    store.data().with([&](RemoteIndexData& data) {
      const std::size_t removed =
          std::erase_if(data.snapshots, [&](const auto& item) { return item.second.profile_id == profile_id; });
      if (removed > 0) save_remote_index_store(store.path(), data);
    });
  } catch (const LockPoisoned&) {
    throw internal_error(kPoisoned);
  }
}

namespace {

// The error text of a failed invalidation; empty when it went through.
std::string invalidation_failure(RemoteIndexStore& index, SshSessionRegistry& sessions,
                                 const std::string& session_id) {
  const std::optional<std::string> profile_id = get_session_profile_id(sessions, session_id);
  if (!profile_id || profile_id->empty()) return {};
  try {
    invalidate_remote_index(index, *profile_id);
  } catch (const AppError& error) {
    return error.message;
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

}  // namespace

void invalidate_remote_index_for_session(RemoteIndexStore& index, SshSessionRegistry& sessions,
                                         const std::string& session_id) {
  const std::string failure = invalidation_failure(index, sessions, session_id);
  if (!failure.empty()) {
    log::warn(log::kSftp, "não foi possível persistir a invalidação do índice remoto", {{"error", failure}});
  }
}

void spawn_remote_index_invalidation(std::shared_ptr<RemoteIndexStore> index,
                                     std::shared_ptr<SshSessionRegistry> sessions, std::string session_id) {
  task_pool().spawn([index = std::move(index), sessions = std::move(sessions), session_id = std::move(session_id)] {
    const auto start = std::chrono::steady_clock::now();
    if (!get_session_profile_id(*sessions, session_id)) return;
    const std::string failure = invalidation_failure(*index, *sessions, session_id);
    if (!failure.empty()) {
      log::warn(log::kSftp, "não foi possível persistir a invalidação assíncrona do índice remoto",
                {{"error", failure}});
    }
    sessions->performance->record("save.index", elapsed_ms(start), 0, 1, 0);
  });
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<RemoteIndexSnapshot> {
  using Form = Record<RemoteIndexSnapshot, JsonForm>;
  static constexpr std::string_view name = "RemoteIndexSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"profileId", &RemoteIndexSnapshot::profile_id},
      Field{"root", &RemoteIndexSnapshot::root},
      Field{"updatedUnix", &RemoteIndexSnapshot::updated_unix},
      Field{"files", &RemoteIndexSnapshot::files},
      Field{"incomplete", &RemoteIndexSnapshot::incomplete, kSkipIfNone},
  };
};

template <>
struct JsonForm<RemoteIndexData> {
  using Form = Record<RemoteIndexData, JsonForm>;
  static constexpr std::string_view name = "RemoteIndexData";
  static constexpr auto fields = std::tuple{
      Field{"schemaVersion", &RemoteIndexData::schema_version, kDefaulted},
      Field{"snapshots", &RemoteIndexData::snapshots, kDefaulted},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, RemoteIndexSnapshot)
QV_JSON_DEFINE_DECLARED(JsonForm, RemoteIndexData)

}  // namespace qv::json

// The last file list of each remote workspace, kept per SSH profile, root and
// listing options so that quick open answers from memory while a list is
// fresh, and persisted in "remote-file-index.json" so that it survives a
// restart. Anything that changes files on a server drops every list of that
// server's profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/codec_fwd.h"
#include "runtime/sync.h"
#include "workspace_search/records.h"

namespace qv {

class StoreNotices;

class SshSessionRegistry;

inline constexpr char kRemoteIndexFileName[] = "remote-file-index.json";
inline constexpr std::uint32_t kRemoteIndexSchemaVersion = 1;
inline constexpr std::size_t kRemoteIndexMaxFiles = 100'000;
inline constexpr std::size_t kRemoteIndexMaxPathBytes = 1024;
inline constexpr std::size_t kRemoteIndexMaxSnapshots = 20;
inline constexpr std::size_t kRemoteIndexMaxTotalFiles = 200'000;
inline constexpr std::uint64_t kRemoteIndexFreshSecs = 300;

struct RemoteIndexSnapshot {
  std::string profile_id;
  std::string root;
  std::uint64_t updated_unix = 0;
  std::vector<WorkspaceFileEntry> files;
  // Set only when the listing was cut short (output or entry cap, a folder
  // the engine could not read): the list must never pass for the whole tree.
  // Absent in the file for complete lists, so their form is unchanged.
  std::optional<bool> incomplete;
};

struct RemoteIndexData {
  std::uint32_t schema_version = 0;
  std::map<std::string, RemoteIndexSnapshot> snapshots;
};

// A file list with whether it covers the whole tree.
struct RemoteFileListing {
  std::vector<WorkspaceFileEntry> files;
  bool complete = true;
};

class RemoteIndexStore {
 public:
  RemoteIndexStore(std::filesystem::path path, RemoteIndexData data);

  const std::filesystem::path& path() const { return path_; }
  // The one lock: lookups, stores and invalidations hold it for their whole
  // work, file writes included, so the file always shows one state.
  Guarded<RemoteIndexData>& data() { return data_; }

 private:
  std::filesystem::path path_;
  Guarded<RemoteIndexData> data_;
};

// Whole seconds since 1970 on the system clock; 0 before 1970.
std::uint64_t remote_index_now();

// SHA-256 (lower-case hex) of profile id, NUL, root, NUL, canonical options.
std::string remote_index_key(const std::string& profile_id, const std::string& root,
                             const WorkspaceSearchOptions& options);

// Drops invalid snapshots, then keeps the 20 newest while their running file
// total stays within 200000.
void prune_remote_index(RemoteIndexData& data);

// Two-space indented JSON through write_file_atomically, previous file kept
// as ".bak". Throws AppError.
void save_remote_index_store(const std::filesystem::path& path, const RemoteIndexData& data);

// Reads the file (recovering from its ".bak"); a missing file gives an empty
// index. Throws AppError, also for a schemaVersion above 1.
std::shared_ptr<RemoteIndexStore> load_remote_index_store(const std::filesystem::path& data_dir,
                                                          StoreNotices* notices = nullptr);

// A copy of a fresh (at most 300 s old) matching snapshot; never fails.
std::optional<RemoteFileListing> lookup_remote_index(RemoteIndexStore& store, const std::string& profile_id,
                                                     const std::string& root, const WorkspaceSearchOptions& options,
                                                     std::uint64_t now = remote_index_now());

// Puts the list in place of any snapshot of the same key, prunes and saves.
// Throws the validation AppError "O índice remoto excede os limites de
// persistência." (nothing changed) for an over-size list, or the save's
// AppError (the memory keeps the change).
void store_remote_index(RemoteIndexStore& store, const std::string& profile_id, const std::string& root,
                        const WorkspaceSearchOptions& options, const RemoteFileListing& listing,
                        std::uint64_t now = remote_index_now());

// Removes every snapshot of the profile; writes the file only when one went.
// Throws the save's AppError.
void invalidate_remote_index(RemoteIndexStore& store, const std::string& profile_id);

// What a command that changed files on a session's server calls: drops the
// snapshots of the session's profile now. Never fails: a failed save is
// logged. A session without a profile has nothing to drop.
void invalidate_remote_index_for_session(RemoteIndexStore& index, SshSessionRegistry& sessions,
                                         const std::string& session_id);
// The same on a pool task; returns at once and records "save.index" when done.
void spawn_remote_index_invalidation(std::shared_ptr<RemoteIndexStore> index,
                                     std::shared_ptr<SshSessionRegistry> sessions, std::string session_id);

}  // namespace qv

namespace qv::json {

template <>
struct Codec<RemoteIndexSnapshot> : Declared<RemoteIndexSnapshot> {};

template <>
struct Codec<RemoteIndexData> : Declared<RemoteIndexData> {};

}  // namespace qv::json

QV_JSON_DECLARED(qv::RemoteIndexSnapshot)
QV_JSON_DECLARED(qv::RemoteIndexData)

// One-direction folder sync between a local folder and a remote one: the
// plan (which files the destination lacks or holds in another version), its
// fingerprint, and the path rules that keep every write inside the two roots.
// Planning only reads; nothing here writes to either side.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/codec_fwd.h"
#include "ssh/sftp_client.h"

namespace qv {

// The refusal of a relative path that would leave the synchronised folders.
inline constexpr std::string_view kInvalidRelativePath = "A sincronização encontrou um caminho relativo inválido.";

enum class SyncDirection { Upload, Download };
enum class SyncAction { Create, Update };

std::string_view sync_direction_text(SyncDirection direction);
std::string_view sync_action_text(SyncAction action);

// What a walk records for one file.
struct SyncFileInfo {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;  // whole seconds since the epoch
};

// Keyed by relative path ("/"-separated, relative to the tree's root).
using SyncTree = std::unordered_map<std::string, SyncFileInfo>;

struct SyncPlanEntry {
  std::string relative_path;
  SyncAction action = SyncAction::Create;
  std::uint64_t size = 0;
};

struct SftpSyncPlan {
  SyncDirection direction = SyncDirection::Upload;
  std::string local_root;
  std::string remote_root;
  std::vector<SyncPlanEntry> entries;
  std::uint64_t total_bytes = 0;
  std::uint64_t unchanged_files = 0;
  std::uint64_t destination_only_files = 0;
  std::string plan_hash;
  // The canonical local folder as the file system names it; `local_root` is
  // its text form for the UI and the hash.
  std::string local_root_path;
};

struct SftpSyncResult {
  std::uint64_t files_transferred = 0;
  std::uint64_t bytes_transferred = 0;
};

// The per-plan bounds. Only tests pass other values.
struct SyncPlanLimits {
  std::uint64_t local_entries = 20'000;
  std::uint64_t remote_entries = 20'000;
  std::uint64_t plan_entries = 5'000;
  std::uint64_t total_bytes = 5'368'709'120;
};

// Non-empty, not absolute, no backslash, no NUL, and no segment that is
// empty, "." or "..". Throws the validation error otherwise.
void validate_sync_relative_path(std::string_view relative_path);
// Absolute, no NUL, no "." or ".." segment (empty segments are fine).
void validate_remote_sync_root(std::string_view remote_root);
// "/" stays "/"; anything else loses its trailing "/".
std::string normalize_remote_sync_root(std::string_view remote_root);
// root + "/" + relative, with the root's trailing "/" dropped ("/" + relative
// for the root "/").
std::string join_remote_sync_path(std::string_view remote_root, std::string_view relative_path);

// The canonical folder (links resolved), or the io error / validation error.
std::string resolve_local_sync_root(const std::string& local_root);
// The same as the file system names it (not made valid UTF-8).
std::string resolve_local_sync_root_path(const std::string& local_root);
// Every file below the canonical root; links are neither followed nor
// recorded. Blocking.
SyncTree walk_local_sync_tree(const std::string& canonical_root, const SyncPlanLimits& limits = {});

// Lists one remote folder completely ("." and ".." may be included). Throws
// SftpError.
using RemoteFolderLister = std::function<std::vector<SftpName>(const std::string& folder)>;
RemoteFolderLister sftp_folder_lister(SftpClient& client);
// Every file below the normalised remote root, breadth first. Up to
// `parallel` folders are listed at once; their entries are still taken in
// breadth-first order, so counts and failures come out as in a plain
// one-folder-at-a-time walk.
SyncTree walk_remote_sync_tree(const RemoteFolderLister& lister, const std::string& remote_root,
                               const SyncPlanLimits& limits = {}, unsigned parallel = 8);

// The comparison, order, totals and limits; hash left empty.
SftpSyncPlan compare_sync_trees(SyncDirection direction, std::string local_root, std::string remote_root,
                                const SyncTree& local, const SyncTree& remote, const SyncPlanLimits& limits = {});
// SHA-256 of the compact JSON [direction, localRoot, remoteRoot, entries].
std::string hash_sync_plan(SyncDirection direction, std::string_view local_root, std::string_view remote_root,
                           const std::vector<SyncPlanEntry>& entries);

SftpSyncPlan build_sftp_sync_plan(SftpClient& client, const std::string& local_root, const std::string& remote_root,
                                  SyncDirection direction, const SyncPlanLimits& limits = {});

}  // namespace qv

template <>
struct qv::json::Codec<qv::SyncDirection> : qv::json::Declared<qv::SyncDirection> {};
QV_JSON_DECLARED(qv::SyncDirection)

template <>
struct qv::json::Codec<qv::SyncAction> : qv::json::Declared<qv::SyncAction> {};
QV_JSON_DECLARED(qv::SyncAction)

template <>
struct qv::json::Codec<qv::SyncPlanEntry> : qv::json::Declared<qv::SyncPlanEntry> {};
QV_JSON_DECLARED(qv::SyncPlanEntry)

template <>
struct qv::json::Codec<qv::SftpSyncPlan> : qv::json::Declared<qv::SftpSyncPlan> {};
QV_JSON_DECLARED(qv::SftpSyncPlan)

template <>
struct qv::json::Codec<qv::SftpSyncResult> : qv::json::Declared<qv::SftpSyncResult> {};
QV_JSON_DECLARED(qv::SftpSyncResult)

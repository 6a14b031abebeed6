// Profile folders: a tree of named folders given by parentId alone, kept in
// "folders.json" (a bare array in creation order) and loaded once at start-up.
// A lock found poisoned throws LockPoisoned "lock de pastas envenenado".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/codec_fwd.h"
#include "runtime/sync.h"

namespace qv {

class StoreNotices;

class ProfileStore;

inline constexpr std::string_view kFoldersFile = "folders.json";
inline constexpr std::string_view kFoldersLockPoisoned = "lock de pastas envenenado";

struct Folder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::string created_at;

  friend bool operator==(const Folder&, const Folder&) = default;
};

class FolderStore {
 public:
  FolderStore(std::filesystem::path path, std::vector<Folder> folders);

  const std::filesystem::path& path() const { return path_; }

  // Every folder, sorted by name ignoring case; equal names keep creation order.
  std::vector<Folder> list_folders();
  Folder create_folder(const std::string& name, const std::optional<std::string>& parent_id,
                       const std::optional<std::string>& color);
  Folder update_folder(std::string_view id, const std::string& name, const std::optional<std::string>& color);
  Folder move_folder(std::string_view id, const std::optional<std::string>& parent_id);
  // Removes the folder (its children move up one level) and saves; then
  // takes the profiles that were directly in it out of any folder.
  void delete_folder(std::string_view id, ProfileStore& profiles);

 private:
  const std::filesystem::path path_;
  Guarded<std::vector<Folder>> folders_;
};

std::shared_ptr<FolderStore> load_folders_store(const std::filesystem::path& data_dir,
                                                StoreNotices* notices = nullptr);

}  // namespace qv

template <>
struct qv::json::Codec<qv::Folder> : qv::json::Declared<qv::Folder> {};
QV_JSON_DECLARED(qv::Folder)

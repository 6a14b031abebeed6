#include "folders/folder_store.h"

#include <algorithm>

#include "errors/app_error.h"
#include "json/declared_forms.h"
#include "marker_color/marker_color.h"
#include "profiles/name_order.h"
#include "profiles/profile_store.h"
#include "storage/json_store.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

constexpr std::string_view kBlankNameMessage = "Informe um nome para a pasta.";

std::string trimmed_name(const std::string& name) {
  std::string trimmed(text::trim_white_space(name));
  if (trimmed.empty()) throw validation_error(kBlankNameMessage);
  return trimmed;
}

std::vector<Folder>::iterator find_folder(std::vector<Folder>& folders, std::string_view id) {
  return std::find_if(folders.begin(), folders.end(), [id](const Folder& f) { return f.id == id; });
}

// Whether `candidate` is `id` or lies below it. The walk takes at most as
// many steps as there are folders, so a loop left in a hand-edited file that
// does not pass through `id` ends it.
bool is_self_or_descendant(const std::vector<Folder>& folders, std::string_view id, std::string candidate) {
  for (std::size_t steps = 0; steps <= folders.size(); ++steps) {
    if (candidate == id) return true;
    const auto it = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == candidate; });
    if (it == folders.end() || !it->parent_id) return false;
    candidate = *it->parent_id;
  }
  return false;
}

}  // namespace

FolderStore::FolderStore(std::filesystem::path path, std::vector<Folder> folders)
    : path_(std::move(path)), folders_(std::string(kFoldersLockPoisoned), std::move(folders)) {}

std::vector<Folder> FolderStore::list_folders() {
  std::vector<Folder> copy = *folders_.lock();
  sort_by_folded_name(copy, [](const Folder& f) -> const std::string& { return f.name; });
  return copy;
}

// The checks, the change and the save of each operation run under the lock;
// a save that fails refuses the operation and leaves the change in memory.
Folder FolderStore::create_folder(const std::string& name, const std::optional<std::string>& parent_id,
                                  const std::optional<std::string>& color) {
  const std::string trimmed = trimmed_name(name);
  return folders_.with([&](std::vector<Folder>& folders) {
    if (parent_id && find_folder(folders, *parent_id) == folders.end()) throw not_found_error("pasta pai");
    Folder folder;
    folder.id = text::new_uuid_v4();
    folder.color = validate_marker_color(color);
    folder.name = trimmed;
    folder.parent_id = parent_id;
    folder.created_at = profile_timestamp_now();
    folders.push_back(folder);
    save_json_store(path_, folders);
    return folder;
  });
}

Folder FolderStore::update_folder(std::string_view id, const std::string& name,
                                  const std::optional<std::string>& color) {
  const std::string trimmed = trimmed_name(name);
  return folders_.with([&](std::vector<Folder>& folders) {
    const auto it = find_folder(folders, id);
    if (it == folders.end()) throw not_found_error("pasta");
    const std::optional<std::string> validated = validate_marker_color(color);
    it->name = trimmed;
    it->color = validated;
    Folder folder = *it;
    save_json_store(path_, folders);
    return folder;
  });
}

Folder FolderStore::move_folder(std::string_view id, const std::optional<std::string>& parent_id) {
  return folders_.with([&](std::vector<Folder>& folders) {
    const auto it = find_folder(folders, id);
    if (it == folders.end()) throw not_found_error("pasta");
    if (parent_id && *parent_id == id) throw validation_error("Uma pasta não pode ser movida para dentro dela mesma.");
    if (parent_id && find_folder(folders, *parent_id) == folders.end()) throw not_found_error("pasta de destino");
    if (parent_id && is_self_or_descendant(folders, id, *parent_id)) {
      throw validation_error("Uma pasta não pode ser movida para dentro de uma subpasta dela.");
    }
    it->parent_id = parent_id;
    Folder folder = *it;
    save_json_store(path_, folders);
    return folder;
  });
}

void FolderStore::delete_folder(std::string_view id, ProfileStore& profiles) {
  folders_.with([&](std::vector<Folder>& folders) {
    const auto it = find_folder(folders, id);
    if (it == folders.end()) throw not_found_error("pasta");
    const std::optional<std::string> grandparent = it->parent_id;
    const std::string deleted_id = it->id;
    folders.erase(it);
    for (Folder& child : folders) {
      if (child.parent_id == deleted_id) child.parent_id = grandparent;
    }
    save_json_store(path_, folders);
  });

  // The folder lock is released before the profiles lock is taken: the two
  // are never held together.
  for (const Profile& profile : profiles.list_profiles()) {
    if (profile.folder_id == id) profiles.move_profile_to_folder(profile.id, std::nullopt);
  }
}

std::shared_ptr<FolderStore> load_folders_store(const std::filesystem::path& data_dir,
                                                StoreNotices* notices) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / kFoldersFile;
  std::vector<Folder> folders = load_json_store<std::vector<Folder>>(path, {}, notices);
  return std::make_shared<FolderStore>(std::move(path), std::move(folders));
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<qv::Folder> {
  using Form = Record<qv::Folder, JsonForm>;
  static constexpr std::string_view name = "Folder";
  static constexpr auto fields = std::tuple{
      Field{"id", &Folder::id},
      Field{"name", &Folder::name},
      Field{"parentId", &Folder::parent_id},
      Field{"color", &Folder::color},
      Field{"createdAt", &Folder::created_at},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, qv::Folder)

}  // namespace qv::json

#include "profiles/profile_store.h"

#include <algorithm>

#include "errors/app_error.h"
#include "marker_color/marker_color.h"
#include "profiles/name_order.h"
#include "storage/json_store.h"
#include "text/time_text.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace qv {
namespace {

constexpr std::string_view kCopySuffix = " (cópia)";

std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The fields a ProfileInput decides; the colour has been checked already.
void apply_input(Profile& profile, const ProfileInput& input, std::optional<std::string> color,
                 bool has_passphrase) {
  profile.name = std::string(text::trim_white_space(input.name));
  profile.kind = input.kind;
  profile.host = trimmed_or_absent(input.host);
  profile.port = input.port;
  profile.username = trimmed_or_absent(input.username);
  profile.auth_method = input.auth_method;
  profile.private_key_path = trimmed_or_absent(input.private_key_path);
  profile.ssh_proxy_profile_id = trimmed_or_absent(input.ssh_proxy_profile_id);
  profile.has_passphrase = has_passphrase;
  profile.remote_dir = trimmed_or_absent(input.remote_dir);
  profile.keep_alive = input.keep_alive;
  profile.keep_alive_interval_secs = input.keep_alive_interval_secs;
  profile.bucket = trimmed_or_absent(input.bucket);
  profile.region = trimmed_or_absent(input.region);
  profile.access_key_id = trimmed_or_absent(input.access_key_id);
  profile.db_engine = input.db_engine;
  profile.database = trimmed_or_absent(input.database);
  profile.db_read_only = input.db_read_only;
  profile.db_tls_mode = input.db_tls_mode;
  profile.db_ca_certificate_path = trimmed_or_absent(input.db_ca_certificate_path);
  profile.db_ssh_profile_id = trimmed_or_absent(input.db_ssh_profile_id);
  profile.color = std::move(color);
  profile.environment = input.environment;
}

AppError profile_not_found() { return not_found_error("perfil"); }

std::vector<Profile>::iterator find_profile(std::vector<Profile>& profiles, std::string_view id) {
  return std::find_if(profiles.begin(), profiles.end(), [id](const Profile& p) { return p.id == id; });
}

}  // namespace

std::string profile_timestamp_now() { return text::rfc3339_auto(text::now_utc()); }

ProfileStore::ProfileStore(std::filesystem::path path, std::vector<Profile> profiles,
                           std::shared_ptr<CredentialStore> credentials)
    : path_(std::move(path)),
      credentials_(std::move(credentials)),
      profiles_(std::string(kProfilesLockPoisoned), std::move(profiles)) {}

// Every changing operation runs its change and save under the lock and
// reports failures only after releasing it: an AppError leaving the locked
// scope would mark the lock poisoned.
namespace {

std::optional<AppError> try_save(const std::filesystem::path& path, const std::vector<Profile>& profiles) {
  try {
    save_json_store(path, profiles);
  } catch (const AppError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Profile> ProfileStore::list_profiles() {
  std::vector<Profile> copy = *profiles_.lock();
  sort_by_folded_name(copy, [](const Profile& p) -> const std::string& { return p.name; });
  return copy;
}

Profile ProfileStore::get_profile(std::string_view id) {
  std::optional<Profile> found;
  {
    auto profiles = profiles_.lock();
    const auto it = find_profile(*profiles, id);
    if (it != profiles->end()) found = *it;
  }
  if (!found) throw profile_not_found();
  return std::move(*found);
}

Profile ProfileStore::new_profile_record(const ProfileInput& input, bool has_passphrase) {
  const std::string now = profile_timestamp_now();
  Profile profile;
  profile.id = text::new_uuid_v4();
  apply_input(profile, input, validate_marker_color(input.color), has_passphrase);
  profile.created_at = now;
  profile.updated_at = now;

  std::optional<AppError> failure;
  {
    auto profiles = profiles_.lock();
    profiles->push_back(profile);
    failure = try_save(path_, *profiles);
  }
  if (failure) throw *failure;
  return profile;
}

Profile ProfileStore::update_profile_record(std::string_view id, const ProfileInput& input, bool has_passphrase) {
  std::optional<std::string> color = validate_marker_color(input.color);
  std::optional<Profile> updated;
  std::optional<AppError> failure;
  {
    auto profiles = profiles_.lock();
    const auto it = find_profile(*profiles, id);
    if (it != profiles->end()) {
      apply_input(*it, input, std::move(color), has_passphrase);
      it->updated_at = profile_timestamp_now();
      updated = *it;
      failure = try_save(path_, *profiles);
    }
  }
  if (!updated) throw profile_not_found();
  if (failure) throw *failure;
  return std::move(*updated);
}

Profile ProfileStore::move_profile_to_folder(std::string_view id, const std::optional<std::string>& folder_id) {
  std::optional<Profile> moved;
  std::optional<AppError> failure;
  {
    auto profiles = profiles_.lock();
    const auto it = find_profile(*profiles, id);
    if (it != profiles->end()) {
      it->folder_id = folder_id;
      it->updated_at = profile_timestamp_now();
      moved = *it;
      failure = try_save(path_, *profiles);
    }
  }
  if (!moved) throw profile_not_found();
  if (failure) throw *failure;
  return std::move(*moved);
}

void ProfileStore::mark_profile_connected(std::string_view id) {
  std::optional<AppError> failure;
  {
    auto profiles = profiles_.lock();
    const auto it = find_profile(*profiles, id);
    if (it != profiles->end()) it->last_connected_at = profile_timestamp_now();
    failure = try_save(path_, *profiles);
  }
  if (failure) throw *failure;
}

Profile ProfileStore::duplicate_profile_record(std::string_view id) {
  std::optional<Profile> copy;
  std::optional<AppError> failure;
  {
    auto profiles = profiles_.lock();
    const auto it = find_profile(*profiles, id);
    if (it != profiles->end()) {
      Profile duplicate = *it;
      const std::string now = profile_timestamp_now();
      duplicate.id = text::new_uuid_v4();
      duplicate.name += kCopySuffix;
      duplicate.created_at = now;
      duplicate.updated_at = now;
      duplicate.last_connected_at.reset();
      profiles->push_back(duplicate);
      copy = std::move(duplicate);
      failure = try_save(path_, *profiles);
    }
  }
  if (!copy) throw profile_not_found();
  if (failure) throw *failure;
  return std::move(*copy);
}

void ProfileStore::remove_profile_record(std::string_view id) {
  bool removed = false;
  std::optional<AppError> failure;
  {
    auto profiles = profiles_.lock();
    const auto before = profiles->size();
    std::erase_if(*profiles, [id](const Profile& p) { return p.id == id; });
    removed = profiles->size() != before;
    if (removed) failure = try_save(path_, *profiles);
  }
  if (!removed) throw profile_not_found();
  if (failure) throw *failure;
}

void ProfileStore::restore_profile_record(const Profile& previous) {
  std::optional<AppError> failure;
  {
    auto profiles = profiles_.lock();
    const auto it = find_profile(*profiles, previous.id);
    if (it == profiles->end()) return;
    *it = previous;
    failure = try_save(path_, *profiles);
  }
  if (failure) throw *failure;
}

void ProfileStore::set_connection_release(ConnectionRelease release) {
  std::lock_guard lock(release_mutex_);
  release_ = std::move(release);
}

void ProfileStore::release_connections(const std::string& profile_id) {
  ConnectionRelease release;
  {
    std::lock_guard lock(release_mutex_);
    release = release_;
  }
  if (release) release(profile_id);
}

std::shared_ptr<ProfileStore> load_profiles(const std::filesystem::path& data_dir,
                                            std::shared_ptr<CredentialStore> credentials) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / kProfilesFile;
  std::vector<Profile> profiles = load_json_store<std::vector<Profile>>(path, {});
  return std::make_shared<ProfileStore>(std::move(path), std::move(profiles), std::move(credentials));
}

}  // namespace qv

#include "profiles/profile_store.h"

#include <algorithm>

#include "errors/app_error.h"
#include "json/decode.h"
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

std::vector<Profile> ProfileStore::list_profiles() {
  std::vector<Profile> copy = *profiles_.lock();
  sort_by_folded_name(copy, [](const Profile& p) -> const std::string& { return p.name; });
  return copy;
}

// Every changing operation runs its change and save under the lock; a save
// that fails refuses the operation and leaves the change in memory.
Profile ProfileStore::get_profile(std::string_view id) {
  return profiles_.with([&](std::vector<Profile>& profiles) {
    const auto it = find_profile(profiles, id);
    if (it == profiles.end()) throw profile_not_found();
    return *it;
  });
}

Profile ProfileStore::new_profile_record(const ProfileInput& input, bool has_passphrase) {
  const std::string now = profile_timestamp_now();
  Profile profile;
  profile.id = text::new_uuid_v4();
  apply_input(profile, input, validate_marker_color(input.color), has_passphrase);
  profile.created_at = now;
  profile.updated_at = now;
  profiles_.with([&](std::vector<Profile>& profiles) {
    profiles.push_back(profile);
    save_json_store(path_, profiles);
  });
  return profile;
}

Profile ProfileStore::update_profile_record(std::string_view id, const ProfileInput& input, bool has_passphrase) {
  std::optional<std::string> color = validate_marker_color(input.color);
  return profiles_.with([&](std::vector<Profile>& profiles) {
    const auto it = find_profile(profiles, id);
    if (it == profiles.end()) throw profile_not_found();
    apply_input(*it, input, std::move(color), has_passphrase);
    it->updated_at = profile_timestamp_now();
    Profile updated = *it;
    save_json_store(path_, profiles);
    return updated;
  });
}

Profile ProfileStore::move_profile_to_folder(std::string_view id, const std::optional<std::string>& folder_id) {
  return profiles_.with([&](std::vector<Profile>& profiles) {
    const auto it = find_profile(profiles, id);
    if (it == profiles.end()) throw profile_not_found();
    it->folder_id = folder_id;
    it->updated_at = profile_timestamp_now();
    Profile moved = *it;
    save_json_store(path_, profiles);
    return moved;
  });
}

void ProfileStore::mark_profile_connected(std::string_view id) {
  profiles_.with([&](std::vector<Profile>& profiles) {
    const auto it = find_profile(profiles, id);
    if (it != profiles.end()) it->last_connected_at = profile_timestamp_now();
    save_json_store(path_, profiles);
  });
}

Profile ProfileStore::duplicate_profile_record(std::string_view id) {
  return profiles_.with([&](std::vector<Profile>& profiles) {
    const auto it = find_profile(profiles, id);
    if (it == profiles.end()) throw profile_not_found();
    Profile duplicate = *it;
    const std::string now = profile_timestamp_now();
    duplicate.id = text::new_uuid_v4();
    duplicate.name += kCopySuffix;
    duplicate.created_at = now;
    duplicate.updated_at = now;
    duplicate.last_connected_at.reset();
    profiles.push_back(duplicate);
    save_json_store(path_, profiles);
    return duplicate;
  });
}

void ProfileStore::remove_profile_record(std::string_view id) {
  profiles_.with([&](std::vector<Profile>& profiles) {
    if (std::erase_if(profiles, [id](const Profile& p) { return p.id == id; }) == 0) throw profile_not_found();
    save_json_store(path_, profiles);
  });
}

void ProfileStore::restore_profile_record(const Profile& previous) {
  profiles_.with([&](std::vector<Profile>& profiles) {
    const auto it = find_profile(profiles, previous.id);
    if (it == profiles.end()) return;
    *it = previous;
    save_json_store(path_, profiles);
  });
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
                                            std::shared_ptr<CredentialStore> credentials, StoreNotices* notices) {
  ensure_data_folder(data_dir);
  std::filesystem::path path = data_dir / kProfilesFile;
  std::vector<Profile> profiles = load_json_store<std::vector<Profile>>(path, {}, notices);
  return std::make_shared<ProfileStore>(std::move(path), std::move(profiles), std::move(credentials));
}

}  // namespace qv

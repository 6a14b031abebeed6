// The profile store: the user's connection profiles, read from
// "profiles.json" once at start-up, kept in memory behind the profiles lock
// and written back whole after every change. Every record handed out is a
// copy. It also holds the credential store the profiles' secrets live in.
//
// Changes are made in memory and then saved; a failed save throws its
// AppError and the change stays in memory until the next successful save.
// A lock found poisoned throws LockPoisoned "lock de perfis envenenado".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/credential_store.h"
#include "profiles/profile.h"
#include "runtime/sync.h"

namespace qv {

class StoreNotices;

inline constexpr std::string_view kProfilesFile = "profiles.json";
inline constexpr std::string_view kProfilesLockPoisoned = "lock de perfis envenenado";

class ProfileStore {
 public:
  ProfileStore(std::filesystem::path path, std::vector<Profile> profiles,
               std::shared_ptr<CredentialStore> credentials);

  const std::filesystem::path& path() const { return path_; }

  // Where profile secrets (and the other secrets of the application) live.
  CredentialStore& credentials() const { return *credentials_; }
  const std::shared_ptr<CredentialStore>& credentials_handle() const { return credentials_; }

  // Copies of all records sorted by name, ignoring case (full Unicode lower
  // case, compared byte by byte); equal names keep file order.
  std::vector<Profile> list_profiles();
  // A copy of the record whose id is exactly `id`; not_found "perfil" otherwise.
  Profile get_profile(std::string_view id);

  // Appends a record built from the input (new id, trimmed texts, checked
  // colour, no folder) and saves.
  Profile new_profile_record(const ProfileInput& input, bool has_passphrase);
  // Overwrites the input's fields of the record and its updatedAt; id,
  // createdAt, lastConnectedAt and folderId stay.
  Profile update_profile_record(std::string_view id, const ProfileInput& input, bool has_passphrase);
  // Sets folderId exactly as given (none: no folder) and updatedAt.
  Profile move_profile_to_folder(std::string_view id, const std::optional<std::string>& folder_id);
  // Stamps lastConnectedAt (updatedAt stays) and saves; an unknown id
  // changes nothing but the file is still written.
  void mark_profile_connected(std::string_view id);
  // Appends a copy named "<name> (cópia)" with a new id and no
  // lastConnectedAt, and saves.
  Profile duplicate_profile_record(std::string_view id);
  // Removes the record and saves; not_found (nothing written) when absent.
  void remove_profile_record(std::string_view id);
  // Puts `previous` back in place of the record with its id and saves, to
  // undo a change that could not be completed; a record that is gone by
  // then stays gone.
  void restore_profile_record(const Profile& previous);

  // What closes a profile's open database connections before the profile
  // changes or goes. Installed by the database connections; without it there
  // is nothing to close.
  using ConnectionRelease = std::function<void(const std::string& profile_id)>;
  void set_connection_release(ConnectionRelease release);
  void release_connections(const std::string& profile_id);

 private:
  const std::filesystem::path path_;
  const std::shared_ptr<CredentialStore> credentials_;
  Guarded<std::vector<Profile>> profiles_;
  std::mutex release_mutex_;
  ConnectionRelease release_;
};

// Creates the data folder, reads "profiles.json" (with recovery from its
// ".bak", told to `notices`) and returns the store holding `credentials`.
// Throws AppError.
std::shared_ptr<ProfileStore> load_profiles(const std::filesystem::path& data_dir,
                                            std::shared_ptr<CredentialStore> credentials,
                                            StoreNotices* notices = nullptr);

// The current UTC time as the records of profiles, folders and saved commands
// write it: "+00:00", a fraction of 3, 6 or 9 digits only when not zero.
std::string profile_timestamp_now();

}  // namespace qv

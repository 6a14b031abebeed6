#include "commands/profiles/profile_commands.h"
#include "credentials/credential_store.h"
#include "folders/folder_store.h"
#include "profiles/profile_store.h"
#include "saved_commands/saved_command_store.h"
#include "shell/area.h"
#include "storage/store_notices.h"

namespace qv {

namespace {

void build_profiles(StateBuild& build) {
  // Without a store of its own, an application keeps its secrets in memory, apart from any other's.
  std::shared_ptr<CredentialStore> credentials = build.credentials;
  if (!credentials) credentials = std::make_shared<InMemoryCredentialStore>();
  build.state.set<ProfileStore>(
      load_profiles(build.data_dir, std::move(credentials), build.state.get<StoreNotices>().get()));
}

void build_folders(StateBuild& build) {
  build.state.set<FolderStore>(load_folders_store(build.data_dir, build.state.get<StoreNotices>().get()));
}

void build_saved_commands(StateBuild& build) {
  build.state.set<SavedCommandStore>(load_saved_commands_store(build.data_dir, build.state.get<StoreNotices>().get()));
}

constexpr StateStep kProfilesStateSteps[] = {
    {20, build_profiles},
    {30, build_folders},
    {40, build_saved_commands},
};

}  // namespace

const AreaDescriptor& profiles_area() {
  static constexpr AreaDescriptor area{
      .name = "profiles",
      .position = 30,
      .register_commands = register_profiles_commands,
      .state_steps = kProfilesStateSteps,
  };
  return area;
}

}  // namespace qv

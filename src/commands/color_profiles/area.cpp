#include "commands/color_profiles/color_profiles_commands.h"
#include "color_profiles/store.h"
#include "keybindings/store.h"
#include "shell/area.h"

namespace qv {

namespace {

void build_color_profiles(StateBuild& build) {
  build.state.set<ColorProfileStore>(load_color_profiles_store(build.data_dir));
}

void build_keybindings(StateBuild& build) {
  build.state.set<KeybindingStore>(load_keybindings(build.data_dir));
}

constexpr StateStep kColorProfilesStateSteps[] = {
    {110, build_color_profiles},
    {130, build_keybindings},
};

}  // namespace

const AreaDescriptor& color_profiles_area() {
  static constexpr AreaDescriptor area{
      .name = "color_profiles",
      .position = 80,
      .register_commands = register_color_profiles_commands,
      .state_steps = kColorProfilesStateSteps,
  };
  return area;
}

}  // namespace qv

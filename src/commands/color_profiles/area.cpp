#include "commands/color_profiles/color_profiles_commands.h"
#include "color_profiles/store.h"
#include "keybindings/store.h"
#include "logging/log.h"
#include "shell/area.h"
#include "shell/startup.h"
#include "storage/store_notices.h"

namespace qv {

namespace {

void build_color_profiles(StateBuild& build) {
  build.state.set<ColorProfileStore>(load_color_profiles_store(build.data_dir, build.state.get<StoreNotices>().get()));
}

void build_keybindings(StateBuild& build) {
  build.state.set<KeybindingStore>(load_keybindings(build.data_dir, build.state.get<StoreNotices>().get()));
}

constexpr StateStep kColorProfilesStateSteps[] = {
    {110, build_color_profiles},
    {130, build_keybindings},
};

// "--reset-colors" brings the default profile back; a store that cannot be
// written leaves start-up going, with a warning.
void reset_colors_at_start(App& app, const SetupOptions& options) {
  if (!options.reset_colors) return;
  try {
    set_active_color_profile(*app.state->get<ColorProfileStore>(), kDefaultColorProfileId);
    log::info(log::kLib, "perfil de cores padrão restaurado via --reset-colors");
  } catch (const AppError& error) {
    log::warn(log::kLib, "não foi possível restaurar o perfil de cores padrão via --reset-colors",
              {{"error", error.message}});
  }
}

}  // namespace

const AreaDescriptor& color_profiles_area() {
  static constexpr AreaDescriptor area{
      .name = "color_profiles",
      .position = 80,
      .register_commands = register_color_profiles_commands,
      .state_steps = kColorProfilesStateSteps,
      .at_start = reset_colors_at_start,
  };
  return area;
}

}  // namespace qv

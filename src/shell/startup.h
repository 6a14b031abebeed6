// From the process entry to a running application: the command line, the
// host's start-up sequence and the set-up hook that builds the managed states.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/credential_store.h"
#include "runtime/waits.h"
#include "shell/app.h"

namespace qv {

// After set-up, the main window's browser accelerator keys are turned off
// once this has passed.
inline constexpr NamedWait kAcceleratorKeysDelay{"startup.accelerator_keys_delay", std::chrono::milliseconds(500)};

inline constexpr std::string_view kResetColorsFlag = "--reset-colors";
inline constexpr const char* kDisableSingleInstanceVariable = "QUORVALENT_NATIVE_QA_DISABLE_SINGLE_INSTANCE";

// The first argument after the program path that does not begin with "-" and
// names an existing file or folder (links followed).
std::optional<OpenPath> find_startup_open_path(const std::vector<std::string>& args);
// Whether any argument, the program path included, is exactly "--reset-colors".
bool has_reset_colors_flag(const std::vector<std::string>& args);
// Whether the single-instance behaviour is on: the variable's mere presence,
// with any value or none, switches it off.
bool single_instance_enabled();

// The host's start-up steps, in order; "single-instance" only when enabled.
std::vector<std::string_view> startup_plugin_chain(bool single_instance);

struct SetupOptions {
  std::optional<OpenPath> startup_path;
  bool reset_colors = false;
  // The headless tool names its data folder; otherwise the user's is used.
  std::optional<std::filesystem::path> data_dir;
  // Opens the store of the application's secrets; none: an in-memory store
  // of its own (the headless tool, tests).
  CredentialStoreFactory credentials;
};

// The set-up hook: resolves the data folder, loads AppState and registers the
// managed states, the "main" window's record among them. Throws AppError, or
// std::runtime_error when no data folder can be resolved; start-up then ends.
void setup_app(App& app, const SetupOptions& options);

}  // namespace qv

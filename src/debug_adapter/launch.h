// The debug adapters the client knows, the workspace file
// ".quorvalent/launch.json" that names what can be debugged, the checks of
// every configuration in it, and the loader that resolves each
// configuration's working folder and program inside the workspace (locally,
// or over SFTP on an SSH workspace).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug_adapter/records.h"
#include "json/json_fwd.h"

namespace qv {

class PlaceHandle;
class SshSessionRegistry;

struct DebugAdapterDefinition {
  std::string id;
  std::string name;
  std::vector<std::string> languages;
  std::string executable;
  friend bool operator==(const DebugAdapterDefinition&, const DebugAdapterDefinition&) = default;
};

// The built-in catalogue, a fresh copy each call.
std::vector<DebugAdapterDefinition> debug_adapter_catalog();
// The entry whose id equals `id` byte for byte.
std::optional<DebugAdapterDefinition> find_debug_adapter(std::string_view id);
Json debug_catalog_json();
// The arguments the adapter process is started with.
std::vector<std::string> debug_adapter_arguments(const DebugAdapterDefinition& adapter);

inline constexpr std::string_view kLaunchFilePath = ".quorvalent/launch.json";
inline constexpr std::uint64_t kMaxLaunchFileBytes = 262144;
inline constexpr std::size_t kMaxLaunchConfigurations = 32;

struct LaunchConfigurationFile {
  std::string id;
  std::string name;
  std::string adapter_id;
  std::string request = "launch";
  std::string program;
  std::vector<std::string> arguments;
  std::string cwd = ".";
  bool stop_on_entry = false;
};

struct LaunchConfigFile {
  std::uint32_t schema_version = 0;
  std::vector<LaunchConfigurationFile> configurations;
};

// Throws json::Error (its text names the fault and where it lies): unknown,
// repeated or missing keys, nulls, wrong types, trailing text.
LaunchConfigFile parse_launch_config_file(std::string_view text);

// Throws the validation error of the first rule a configuration breaks.
void validate_launch_configuration(const LaunchConfigurationFile& configuration);
// A path written relative to the workspace; `label` names it in the message.
void validate_debug_relative_path(std::string_view path, std::string_view label);
// Whether `path` is the root or lies under it, compared byte for byte.
bool path_is_inside_root(std::string_view root, std::string_view path);
// Throws permission_denied for `path` unless it is 1 to 4,096 bytes without
// NUL/LF/CR and inside the root.
void check_path_inside_root(std::string_view root, std::string_view path);

struct ResolvedLaunchConfiguration {
  std::string id;
  std::string name;
  std::string adapter_id;
  std::string program;
  std::string cwd;
  bool stop_on_entry = false;
  DebugAdapterDefinition adapter;
  std::string resolved_program;
  std::string resolved_cwd;
  std::vector<std::string> arguments;

  DebugConfigurationSummary summary() const {
    return DebugConfigurationSummary{id, name, adapter_id, program, cwd, stop_on_entry};
  }
};

// Reads and checks the launch file of the opened place and resolves every
// configuration, sorted by name (stable). A missing file gives no
// configurations. Throws the first AppError met; nothing is partial.
std::vector<ResolvedLaunchConfiguration> load_launch_configurations(PlaceHandle& place, SshSessionRegistry* sessions);

}  // namespace qv

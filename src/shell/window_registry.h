// What each application window was opened for, and the tray's list of
// windows hidden to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/codec_fwd.h"
#include "platform/shell_host.h"
#include "runtime/sync.h"
#include "tray/tray.h"

namespace qv {

struct OpenPath {
  std::string path;
  bool is_directory = false;
  friend bool operator==(const OpenPath&, const OpenPath&) = default;
};

struct WindowContext {
  std::string label;
  std::string session_id;
  bool is_primary = false;
  std::optional<OpenPath> open_path;
  std::optional<std::string> selected_profile_id;
  std::optional<std::string> remote_workspace_path;
  friend bool operator==(const WindowContext&, const WindowContext&) = default;
};

inline constexpr std::string_view kWorkspaceLabelPrefix = "workspace-";

class WindowRegistry {
 public:
  WindowRegistry();

  HiddenWindows hidden;
  Guarded<std::unordered_map<std::string, WindowContext>> windows;
};

// Inserts and returns the record of the primary window "main".
WindowContext register_main_window(WindowRegistry& registry, std::optional<OpenPath> open_path);
// Inserts and returns a record for a new workspace window with a fresh label.
WindowContext new_window_context(WindowRegistry& registry, std::optional<OpenPath> open_path,
                                 std::optional<std::string> selected_profile_id,
                                 std::optional<std::string> remote_workspace_path);
void insert_window_context(WindowRegistry& registry, WindowContext context);
std::optional<WindowContext> find_window_context(WindowRegistry& registry, std::string_view label);
// Also clears the label from the tray's hidden list.
std::optional<WindowContext> remove_window_context(WindowRegistry& registry, std::string_view label);

}  // namespace qv

template <>
struct qv::json::Codec<qv::OpenPath> : qv::json::Declared<qv::OpenPath> {};
QV_JSON_DECLARED(qv::OpenPath)

template <>
struct qv::json::Codec<qv::WindowContext> : qv::json::Declared<qv::WindowContext> {};
QV_JSON_DECLARED(qv::WindowContext)

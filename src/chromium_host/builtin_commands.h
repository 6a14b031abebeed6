// The shell's own commands that the access gate lets a page call
// ("plugin:window|close", "plugin:app|version", ...), answered by the host.
// A command the host has no counterpart for is refused with the shell's
// "Command ... not found" text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "context/access.h"
#include "json/json.h"

namespace qv {

class ChromiumHost;
class FileDialogs;
class MenuTrayCommands;
class ResourceTable;
class UpdaterCommands;

class BuiltinCommands {
 public:
  using Resolve = std::function<void(bool ok, Json value)>;

  explicit BuiltinCommands(ChromiumHost& host);
  ~BuiltinCommands();

  // On the main thread, after the gate admitted the call.
  void handle(const context::GateDecision& decision, const std::string& key, const std::string& window_label,
              Json args, const Resolve& resolve);
  // On the main thread, when a window has gone: what it started ends.
  void window_gone(const std::string& window_label);

 private:
  Json app(const std::string& command, const Json& args, bool& handled);
  Json event(const std::string& command, const Json& args, bool& handled);
  Json window(const std::string& command, const std::string& caller, const Json& args, bool& handled);
  Json webview(const std::string& command, const std::string& caller, const Json& args, bool& handled);
  Json path(const std::string& command, const Json& args, bool& handled);
  Json opener(const std::string& command, const context::GateDecision& decision, const Json& args, bool& handled);
  // Window questions answered from inside the window's page; false for a
  // command that is not one of them.
  bool window_query(const std::string& command, const std::string& label, const Json& args, Json& answer);
  Json clipboard(const std::string& command, const std::string& caller, const Json& args, bool& handled);

  ChromiumHost& host_;
  std::unique_ptr<ResourceTable> resources_;
  std::unique_ptr<FileDialogs> dialogs_;
  std::unique_ptr<UpdaterCommands> updater_;
  std::unique_ptr<MenuTrayCommands> menus_;
  // The ids of the listeners pages registered through the event group.
  std::uint32_t next_event_id_ = 1;
};

// The monitor (as the window group answers one) that holds the physical
// point, or null.
Json builtin_monitor_from_point(const Json& monitors, double x, double y);

// The path group's text operations, as the shell's path API does them.
namespace builtin_path {
std::string join(const std::vector<std::string>& parts);
std::string normalize(std::string_view path);
std::string dirname(std::string_view path);
std::string basename(std::string_view path, std::string_view ext = {});
std::string extname(std::string_view path);
}  // namespace builtin_path

}  // namespace qv

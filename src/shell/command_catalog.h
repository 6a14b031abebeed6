// The fixed list of the application's command names and how each one runs.
#pragma once

#include <span>
#include <string_view>

namespace qv {

enum class CommandMode {
  Sync,    // on the main thread, answered before the next call is taken
  Async,   // as a detached task of the task pool
  Inline,  // answered by the dispatcher itself
};

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

std::span<const CommandInfo> all_commands();
// Exact, case-sensitive match of the whole name; null for an unknown name.
const CommandInfo* find_command(std::string_view name);

}  // namespace qv

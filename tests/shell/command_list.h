// The application's whole surface: the name of every command the UI can call
// and how it runs, including the areas not built yet. The areas declare their
// own commands; the tests hold those declarations against this list.
#pragma once

#include <span>
#include <string_view>

#include "shell/command_table.h"

namespace qv::test {

struct ListedCommand {
  std::string_view name;
  CommandMode mode;
};

std::span<const ListedCommand> listed_commands();
// Exact, case-sensitive match of the whole name; null for a name not listed.
const ListedCommand* find_listed_command(std::string_view name);

}  // namespace qv::test

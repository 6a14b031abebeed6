// The API client's import and export commands: preview and apply of an
// import file, the native collection file's direct import and export, and
// the paste of a curl command line.
#pragma once

#include "shell/command_table.h"

namespace qv {

void register_api_import_commands(CommandTable& table);

}  // namespace qv

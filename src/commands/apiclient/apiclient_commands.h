#pragma once

#include "shell/command_table.h"

namespace qv {

// The API client store's commands: snapshot and active environment,
// environments, collections, folders, requests, and the history panel.
void register_apiclient_commands(CommandTable& table);

}  // namespace qv

#pragma once

#include <string>

#include "shell/command_table.h"

namespace qv {

class App;

// Uploads, downloads and their cancellation.
void register_sftp_transfer_commands(CommandTable& table);

// Cancels the transfers of a closing window, before its sessions close under
// them, so that each ends as canceled rather than failed.
void release_window_transfers(App& app, const std::string& window_label);

}  // namespace qv

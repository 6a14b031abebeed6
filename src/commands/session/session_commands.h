#pragma once

#include <memory>
#include <string>

#include "shell/command_table.h"
#include "workspace_trust/revocation.h"

namespace qv {

class TerminalChannelRevocation;

class App;

// connect, disconnect, confirm_fingerprint, ssh_config_preview and
// ssh_health_probe.
void register_session_commands(CommandTable& table);

// The window-close release of SSH sessions: every session the window owned
// is closed and reported "disconnected" to that window's label.
void release_window_ssh_sessions(App& app, const std::string& window_label);

// On revocation, after the local terminals, the workspace's SSH terminal
// channels close, for every revoked workspace, each announced to all windows
// with "ssh://channelClosed".
RevocationStage terminal_channel_revocation_stage(std::weak_ptr<TerminalChannelRevocation> owner);

}  // namespace qv

#include "commands/session/session_commands.h"
#include "json/decode.h"
#include "shell/area.h"
#include "ssh/health.h"
#include "ssh/host_key.h"
#include "ssh/records.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "ssh_exec/ssh_exec.h"
#include "state/app_state.h"

namespace qv {
namespace {

constexpr std::string_view kSessionWaits[] = {
    kHealthProbeWait.name,
    kHostKeyConfirmationWait.name,
    kConnectDnsWait.name,
    kConnectTcpWait.name,
    kProxyJumpChannelWait.name,
    kHandshakeWait.name,
    kSftpStartWait.name,
    kTerminalStopWait.name,
    kSessionWatchInterval.name,
    kSftpRequestWait.name,
    kRemoteCommandStopWait.name,
    kRemoteCommandKillWait.name,
    kSshExecSecond.name,
    "ssh.connection.idle_poll",
};

void add_session_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(terminal_channel_revocation_stage(state.ssh_sessions));
}

}  // namespace

RevocationStage terminal_channel_revocation_stage(std::weak_ptr<TerminalChannelRevocation> owner) {
  return owned_revocation_stage(
      200, RevocationScope::EveryWorkspace, std::move(owner),
      [](TerminalChannelRevocation& channels, RevocationRun& run, const std::string& id) {
        std::vector<ClosedTerminalChannel> closed;
        run.attempt("canais de terminal SSH", id, [&] { closed = channels.close_workspace_terminal_channels(id); });
        for (const ClosedTerminalChannel& channel : closed) {
          run.emit_all(kSshChannelClosedEvent, json::Codec<SshChannelClosedEvent>::encode(
                                                   SshChannelClosedEvent{channel.session_id, channel.channel_id}));
        }
      });
}

const AreaDescriptor& session_area() {
  static constexpr AreaDescriptor area{
      .name = "session",
      .position = 40,
      .register_commands = register_session_commands,
      .waits = kSessionWaits,
      .add_revocation_stages = add_session_revocation_stages,
  };
  return area;
}

}  // namespace qv

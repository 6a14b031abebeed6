#include "commands/session/session_commands.h"
#include "json/decode.h"
#include "performance/performance.h"
#include "shell/area.h"
#include "ssh/health.h"
#include "ssh/host_key.h"
#include "ssh/known_hosts.h"
#include "ssh/records.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "ssh_exec/ssh_exec.h"
#include "state/app_state.h"
#include "storage/store_notices.h"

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
  stages.add(terminal_channel_revocation_stage(state.get<SshSessionRegistry>()));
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

namespace {

void build_ssh_sessions(StateBuild& build) {
  // The registry also holds the known-hosts store and the pending host-key confirmations.
  auto known_hosts = load_known_hosts_store(build.data_dir, build.state.get<StoreNotices>().get());
  build.state.set<SshSessionRegistry>(
      create_ssh_session_registry(std::move(known_hosts), build.state.get<PerformanceRecorder>()));
}

constexpr StateStep kSessionStateSteps[] = {
    {50, build_ssh_sessions},
};

}  // namespace

const AreaDescriptor& session_area() {
  static constexpr AreaDescriptor area{
      .name = "session",
      .position = 40,
      .register_commands = register_session_commands,
      .waits = kSessionWaits,
      .state_steps = kSessionStateSteps,
      .add_revocation_stages = add_session_revocation_stages,
  };
  return area;
}

}  // namespace qv

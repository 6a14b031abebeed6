// From a saved SSH profile to a live session owned by a window: transport
// (direct TCP or a channel of the ProxyJump session), handshake with the
// program's host-key check, authentication, SFTP start, registration, and
// "ssh://status" reports along the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "performance/performance.h"
#include "runtime/waits.h"
#include "ssh/auth.h"
#include "ssh/connection.h"
#include "ssh/events.h"
#include "ssh/records.h"
#include "ssh/ssh_error.h"

namespace qv {

class ProfileStore;
class SshConnection;
class SftpClient;
class SshSessionRegistry;
struct Profile;

inline constexpr NamedWait kConnectDnsWait{"ssh.connect.dns", std::chrono::seconds(8)};
inline constexpr NamedWait kConnectTcpWait{"ssh.connect.tcp", std::chrono::seconds(15)};
inline constexpr NamedWait kProxyJumpChannelWait{"ssh.connect.proxy_jump", std::chrono::seconds(15)};
inline constexpr NamedWait kHandshakeWait{"ssh.connect.handshake", std::chrono::seconds(15)};
inline constexpr NamedWait kSftpStartWait{"ssh.connect.sftp", std::chrono::seconds(20)};

// What the SFTP start hands to the connect pipeline.
struct SftpStartResult {
  std::shared_ptr<SftpClient> client;
  std::string initial_path;
  std::optional<RemoteDirNotice> notice;
  std::uint64_t sftp_setup_ms = 0;
  std::uint64_t initial_path_ms = 0;
};

// A further connection to the server of a session, logged in the same way
// without asking anything. Throws AppError.
using SshReconnect = std::function<std::shared_ptr<SshConnection>(Deadline deadline, const CancellationToken* cancel)>;

// Opens the "sftp" subsystem channel, starts the client and settles the
// initial folder (the profile's remoteDir, else the login's default folder).
// The client records its file operations' spans into `performance` when
// given. A channel the client gives up for a held request is replaced on the
// connection; once the server refuses the connection another channel (the
// server processes of given-up channels that stay blocked keep their
// sessions, up to the server's limit), the replacements come from a further
// connection made by `reconnect`, when given. A further connection refused
// for its host key is not tried again: the client's calls that would need
// one answer that refusal. Throws AppError; past `deadline` the timeout
// error.
SftpStartResult open_sftp_subsystem(SshConnection& connection, const std::optional<std::string>& remote_dir,
                                    Deadline deadline, std::shared_ptr<PerformanceRecorder> performance = nullptr,
                                    SshReconnect reconnect = nullptr);
// The canonical form of "." (the login's folder), or "/" when the server
// cannot give it. Never fails.
std::string resolve_sftp_home(SftpClient& client, Deadline deadline = kNoDeadline);

// The connection settings a profile asks for: with keepAlive on, a keepalive
// every keepAliveIntervalSecs seconds (0 counts as 1); otherwise none.
SshConnectionOptions ssh_connection_options(const Profile& profile);

struct SshConnectContext {
  SshEventSink emit;
  std::string owner_window;
  std::shared_ptr<SshSessionRegistry> registry;
  std::shared_ptr<ProfileStore> profiles;
  SshAuthOptions auth;
};

// The `connect` pipeline. Throws AppError.
SshConnectResult connect_ssh_profile(const SshConnectContext& context, const std::string& profile_id);

}  // namespace qv

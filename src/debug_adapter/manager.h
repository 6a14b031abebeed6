// The debug state of the application: the sessions of every workspace, the
// launch configurations each workspace loaded last and its breakpoints by
// source file, each table behind its own readers-writer lock (where two are
// held, the breakpoint store is taken before the session table). Every
// change the UI must see is followed by the whole snapshot of the workspace,
// broadcast to every window as "debug://snapshot".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug_adapter/records.h"
#include "json/json_fwd.h"
#include "runtime/cancellation.h"
#include "runtime/sync.h"
#include "runtime/waits.h"

namespace qv {

// What a missing debug session is called in its not-found error.
inline constexpr std::string_view kDebugSessionSubject = "sessão de debug";

class DevProcessRegistry;
class SshSessionRegistry;
class WorkspaceTrustStore;
struct Place;

inline constexpr std::string_view kDebugSnapshotEvent = "debug://snapshot";
inline constexpr std::size_t kDebugCommandCapacity = 256;
inline constexpr std::size_t kMaxDebugOutputEntries = 1000;
inline constexpr std::uint64_t kMaxDebugOutputBytes = 524288;
inline constexpr std::size_t kMaxDebugOutputText = 16384;
inline constexpr std::size_t kMaxDebugOutputCategory = 64;
inline constexpr std::size_t kMaxDebugErrorText = 8192;
inline constexpr std::uint32_t kMaxBreakpointLine = 10000000;
inline constexpr std::size_t kMaxFileBreakpoints = 256;
inline constexpr std::size_t kMaxWorkspaceBreakpoints = 2000;
inline constexpr NamedWait kDebugReadyWait{"debug.ready", std::chrono::seconds(15)};
// Output arriving faster than this is shown by one snapshot for the lot: a
// program printing thousands of lines would otherwise send as many whole
// snapshots. The last output is always shown.
inline constexpr NamedWait kDebugOutputEmitInterval{"debug.output_emit", std::chrono::milliseconds(50)};

using DebugBroadcast = std::function<void(std::string_view event, const Json& payload)>;

enum class DebugAction { Continue, Pause, Next, StepIn, StepOut, Disconnect };
std::optional<DebugAction> decode_debug_action(std::string_view text);
// The DAP request an action becomes.
std::string_view dap_command_of(DebugAction action);

struct DebugSessionCommand {
  enum class Kind { Action, ResendBreakpoints, SelectFrame, LoadVariables };
  Kind kind = Kind::Action;
  DebugAction action = DebugAction::Continue;
  // ResendBreakpoints: the source path.
  std::string path;
  // SelectFrame: the frame id; LoadVariables: the variables reference.
  std::int64_t value = 0;
};

// Where a session's driver waits: the commands of the UI (at most 256
// queued, a sender waits for room), the adapter's messages and the stop.
class DebugSessionInbox;
// Queues a command, waiting for room; false once the driver has ended.
bool send_debug_command(DebugSessionInbox& inbox, DebugSessionCommand command);
// Whether the session's driver still runs (and so its adapter may).
bool debug_driver_running(DebugSessionInbox& inbox);

struct DebugSessionEntry {
  DebugSessionSnapshot snapshot;
  // The thread stepping and stack requests name.
  std::optional<std::int64_t> current_thread_id;
  // The thread of the last "stopped" event, preferred when threads are listed.
  std::optional<std::int64_t> stopped_thread_id;
  // The workspace folder at start; frames outside it are not shown.
  std::string source_root;
  std::string process_id;
  std::shared_ptr<DebugSessionInbox> commands;
  // A second handle on the adapter process's own token.
  CancellationToken stop_token;
  std::uint64_t output_bytes = 0;
  std::uint64_t next_output_sequence = 0;
  // When output was last broadcast, and whether output since is unshown.
  std::chrono::steady_clock::time_point output_emitted_at{};
  bool output_unshown = false;
  // The window that started the session: only it may act on it, and its
  // closing stops it.
  std::string window;
};

using DebugSessionMap = std::unordered_map<std::string, DebugSessionEntry>;
using DebugConfigurationTable = std::unordered_map<std::string, std::vector<DebugConfigurationSummary>>;
// Workspace id -> source path -> lines.
using DebugBreakpointStore = std::unordered_map<std::string, std::map<std::string, std::set<std::uint32_t>>>;

// What the trust revocation's teardown asks of this owner; the workspace id
// is compared byte for byte with the lease key each running thing recorded.
class DebugSessionRevocation {
 public:
  virtual ~DebugSessionRevocation() = default;
  // Stops the workspace's debug sessions one at a time (status terminated,
  // adapter process stopped), then drops its launch configurations and
  // breakpoints. Emits no "debug://snapshot".
  virtual void stop_workspace_debug_sessions(const std::string& workspace_id) = 0;
};

class DebugManager : public DebugSessionRevocation, public std::enable_shared_from_this<DebugManager> {
 public:
  DebugManager(std::shared_ptr<DevProcessRegistry> supervisor, std::shared_ptr<WorkspaceTrustStore> trust,
               std::shared_ptr<SshSessionRegistry> ssh_sessions);
  ~DebugManager() override;
  DebugManager(const DebugManager&) = delete;
  DebugManager& operator=(const DebugManager&) = delete;

  void stop_workspace_debug_sessions(const std::string& workspace_id) override;

  const std::shared_ptr<DevProcessRegistry> supervisor;
  const std::shared_ptr<WorkspaceTrustStore> trust;
  const std::shared_ptr<SshSessionRegistry> ssh_sessions;
  FifoRwGuarded<DebugSessionMap> sessions;
  FifoRwGuarded<DebugConfigurationTable> configurations;
  FifoRwGuarded<DebugBreakpointStore> breakpoints;
};

std::shared_ptr<DebugManager> create_debug_manager(std::shared_ptr<DevProcessRegistry> supervisor,
                                                   std::shared_ptr<WorkspaceTrustStore> trust,
                                                   std::shared_ptr<SshSessionRegistry> ssh_sessions);

DebugWorkspaceSnapshot build_debug_snapshot(DebugManager& manager, const std::string& workspace_id);
void emit_debug_snapshot(DebugManager& manager, const DebugBroadcast& broadcast, const std::string& workspace_id);
// debug_snapshot: the snapshot, its lists emptied unless the workspace is
// trusted.
DebugWorkspaceSnapshot debug_workspace_snapshot(DebugManager& manager, const Place& descriptor);

// debug_configurations: loads the launch file, stores its summaries.
DebugWorkspaceSnapshot load_debug_configurations(DebugManager& manager, const Place& descriptor);

// debug_toggle_breakpoint.
DebugWorkspaceSnapshot toggle_debug_breakpoint(DebugManager& manager, const DebugBroadcast& broadcast,
                                               const Place& descriptor, std::string_view path, std::uint32_t line,
                                               bool enabled);

// Appends one output entry to the session under the output caps and
// broadcasts its workspace, at most once per output interval; output of an
// unknown session is dropped. True when the entry is left unshown, for
// flush_debug_output once the interval has passed.
bool append_debug_output(DebugManager& manager, const DebugBroadcast& broadcast, const std::string& session_id,
                         std::string_view category, std::string_view text);
// When the session's unshown output is due; none when all is shown.
std::optional<std::chrono::steady_clock::time_point> debug_output_due(DebugManager& manager,
                                                                      const std::string& session_id);
// Broadcasts the session's workspace when output is unshown.
void flush_debug_output(DebugManager& manager, const DebugBroadcast& broadcast, const std::string& session_id);

// Marks the session terminated, cancels its token and stops its adapter;
// false for an unknown session, or one that `window` (when given) did not
// start. Emits nothing.
bool stop_debug_session(DebugManager& manager, const std::string& session_id,
                        const std::optional<std::string>& window = std::nullopt);

// debug_action, debug_select_frame, debug_load_variables: queue one command
// for a session the window started. Throws AppError.
void queue_debug_command(DebugManager& manager, std::string_view session_id, const std::string& window,
                         DebugSessionCommand command);

// The window is gone: the sessions it started whose adapter still runs stop
// (an adapter may outlive the "terminated" event, waiting for its client).
void release_window_debug_sessions(DebugManager& manager, const std::string& window);

// debug_start: loads and checks the launch file, starts the configuration's
// adapter on behalf of `window` and waits until it is initialised.
DebugSessionSnapshot start_debug_session(DebugManager& manager, const DebugBroadcast& broadcast,
                                         const Place& descriptor, std::string_view configuration_id,
                                         const std::string& window);

}  // namespace qv

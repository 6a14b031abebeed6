// The language-server state of the application: the registry of servers
// started per workspace and definition, the diagnostics they published, the
// PHP lint cache, and the process supervisor through which every server,
// probe and lint process runs. Every change the UI must see is followed by a
// whole snapshot of the workspace, broadcast to every window as
// "lsp://snapshot".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json_fwd.h"
#include "lsp/records.h"
#include "runtime/cancellation.h"
#include "runtime/sync.h"
#include "runtime/waits.h"

namespace qv {

class DevProcessRegistry;
class PlaceHandle;
class WorkspaceTrustStore;
struct Place;
struct WorkspaceTrustLease;

inline constexpr std::string_view kLspSnapshotEvent = "lsp://snapshot";
inline constexpr std::size_t kLspOutgoingCapacity = 256;
inline constexpr std::size_t kMaxLspOpenDocuments = 128;
inline constexpr std::size_t kMaxWorkspaceDiagnostics = 5000;
inline constexpr std::size_t kMaxPublishedDiagnostics = 1000;
inline constexpr std::size_t kLspStderrDetailBytes = 2048;
inline constexpr NamedWait kLspReadyWait{"lsp.ready", std::chrono::seconds(15)};
// How long the end of a server waits for its standard error to end, so that
// what the server said before it went is part of its error text.
inline constexpr NamedWait kLspStderrSettleWait{"lsp.stderr_settle", std::chrono::milliseconds(500)};

// Hands one event to every window, its payload as compact JSON text; a
// refused delivery is dropped.
using LspBroadcast = std::function<void(std::string_view event, std::string_view payload_json)>;

class LspServerRun;
// Queues a notification for the server (at most 256 wait to be written; a
// sender waits for room). False once the server no longer takes them.
bool lsp_post_notification(LspServerRun& run, std::string_view method, Json params);

struct LspServerEntry {
  LspServerSnapshot snapshot;
  // The workspace folder from the trust lease; the server's working folder.
  std::string root_path;
  std::string process_id;
  // A second handle on the process's own token.
  CancellationToken stop_token;
  // Document path, exactly as the UI sent it, to its version.
  std::map<std::string, std::int32_t> open_documents;
  // The windows that started the server or were handed it by a start: it
  // stops when the last of them closes, and only they may stop it.
  std::set<std::string> windows;
  // The server's run on its message channel.
  std::shared_ptr<LspServerRun> run;
};

struct PhpLintCacheEntry {
  std::vector<LspDiagnostic> records;
  std::chrono::steady_clock::time_point stored_at;
};

struct PhpLintCache {
  // Least recently used first.
  std::deque<std::string> order;
  std::unordered_map<std::string, PhpLintCacheEntry> entries;
};

using LspServerMap = std::unordered_map<std::string, LspServerEntry>;

// A stored record and the compact JSON text a snapshot lists it as, written
// once when the record is stored rather than for every snapshot after.
struct LspStoredDiagnostic {
  LspDiagnostic record;
  std::string json;
};
// One document's records from one publication, all of one workspace. A list
// is never changed once stored, only replaced, so a snapshot keeps the lists
// it found instead of copying their records under the lock.
using LspDiagnosticList = std::vector<LspStoredDiagnostic>;
// Server id, NUL, document path -> that document's records from that server.
using LspDiagnosticStore = std::unordered_map<std::string, std::shared_ptr<const LspDiagnosticList>>;

// What the trust revocation's teardown asks of this owner; the workspace id
// is compared byte for byte with the lease key each running thing recorded.
class LanguageServerRevocation {
 public:
  virtual ~LanguageServerRevocation() = default;
  // Stops the workspace's language servers one at a time (status stopped,
  // diagnostics cleared, process stopped). Emits no "lsp://snapshot".
  virtual void stop_workspace_language_servers(const std::string& workspace_id) = 0;
};

class LspManager : public LanguageServerRevocation, public std::enable_shared_from_this<LspManager> {
 public:
  explicit LspManager(std::shared_ptr<DevProcessRegistry> supervisor);
  ~LspManager() override;
  LspManager(const LspManager&) = delete;
  LspManager& operator=(const LspManager&) = delete;

  void stop_workspace_language_servers(const std::string& workspace_id) override;

  const std::shared_ptr<DevProcessRegistry> supervisor;
  FifoRwGuarded<LspServerMap> servers;
  FifoRwGuarded<LspDiagnosticStore> diagnostics;
  Guarded<PhpLintCache> php_lint_cache{"cache do lint PHP envenenado"};
  // Held while a document command assigns versions and queues its
  // notifications, so that the changes of one document reach every server in
  // version order. Guards no data.
  std::mutex document_queueing;
};

std::shared_ptr<LspManager> create_lsp_manager(std::shared_ptr<DevProcessRegistry> supervisor);

std::string lsp_diagnostic_key(std::string_view server_id, std::string_view path);

LspWorkspaceSnapshot build_lsp_workspace_snapshot(LspManager& manager, const std::string& workspace_id);
// The compact JSON text of build_lsp_workspace_snapshot's result, made from
// the records' stored texts, in `out` (emptied first).
void encode_lsp_workspace_snapshot(LspManager& manager, const std::string& workspace_id, std::string& out);
// With `buffer`, the snapshot's text is written in memory its caller keeps
// from one snapshot to the next (a server's reader, whose snapshots of a
// full workspace are megabytes), instead of fresh pages each time.
void emit_lsp_snapshot(LspManager& manager, const LspBroadcast& broadcast, const std::string& workspace_id,
                       std::string* buffer = nullptr);
// The snapshot of the descriptor's workspace, whatever its trust state.
LspWorkspaceSnapshot lsp_workspace_snapshot(LspManager& manager, WorkspaceTrustStore& trust,
                                            const Place& descriptor);

// The descriptor's place, opened with its lease; SSH places through the
// supervisor's sessions. Throws AppError.
PlaceHandle open_lsp_place(LspManager& manager, const std::shared_ptr<WorkspaceTrustStore>& trust,
                           const Place& descriptor);
// Starts the definition's server for the place's workspace on behalf of
// `window` (or hands the window the one already starting or ready) and
// waits until it is ready. Throws AppError.
LspServerSnapshot start_lsp_server(LspManager& manager, const LspBroadcast& broadcast, PlaceHandle& place,
                                   std::string_view definition_id, const std::string& window);
// lsp_start: lease, start, final trust check.
LspServerSnapshot lsp_start(LspManager& manager, const std::shared_ptr<WorkspaceTrustStore>& trust,
                            const LspBroadcast& broadcast, const Place& descriptor, std::string_view definition_id,
                            const std::string& window);
// Stops the server: status stopped, documents and diagnostics dropped,
// process stopped; emits nothing. False when no entry has the id, or when
// `window` is given and is not one of the server's windows.
bool stop_lsp_server(LspManager& manager, const std::string& server_id,
                     const std::optional<std::string>& window = std::nullopt);
// The window is gone: servers left without a window stop.
void release_window_language_servers(LspManager& manager, const std::string& window);

enum class LspDocumentAction { Open, Change, Close };
inline constexpr std::size_t kMaxLspDocumentBytes = 2 * 1024 * 1024;

// The three document commands. `content` is ignored for a close; the last
// server's notification takes it, the others get copies, so a text of
// megabytes taken from the command's arguments is never copied for one server.
void lsp_document_command(LspManager& manager, WorkspaceTrustStore& trust, const Place& descriptor,
                          LspDocumentAction action, const std::string& path, const std::string& language_id,
                          std::string content);

// Takes a server's "textDocument/publishDiagnostics" notification; the
// snapshot it sends is written in `snapshot_buffer` when one is given.
void ingest_published_diagnostics(LspManager& manager, const LspBroadcast& broadcast, const Json& notification,
                                  const std::string& server_id, std::string* snapshot_buffer = nullptr);

struct LspDiagnosticContext {
  std::string server_id;
  std::string workspace_id;
  std::string path;
  std::optional<std::int32_t> version;
};
// One element of a publication's "diagnostics"; none when it cannot be read.
std::optional<LspDiagnostic> parse_lsp_diagnostic(const Json& value, const LspDiagnosticContext& context);
// The records of the first 1,000 elements.
std::vector<LspDiagnostic> collect_lsp_diagnostics(const Json& diagnostics, const LspDiagnosticContext& context);

}  // namespace qv

#include "app/named_waits.h"

#include "apiclient/websocket.h"
#include "backup/import.h"
#include "codex/codex_manager.h"
#include "codex/conversations.h"
#include "codex/runtime_update/probe.h"
#include "codex/tools/approvals.h"
#include "database/catalog_query.h"
#include "database/connection.h"
#include "database/grid/table_page.h"
#include "database/pool.h"
#include "database/query.h"
#include "database/transactions.h"
#include "debug_adapter/manager.h"
#include "desktop/single_instance.h"
#include "devtools/chromium.h"
#include "devtools/connection.h"
#include "forwards/forward_registry.h"
#include "git/detection.h"
#include "git/executor.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "portal/file_chooser.h"
#include "remote_files/listing.h"
#include "remote_search/remote_engine.h"
#include "remote_search/remote_search.h"
#include "report/resources.h"
#include "report/submission.h"
#include "runtime/process.h"
#include "runtime/task_pool.h"
#include "s3/browser.h"
#include "s3/client.h"
#include "sftp/search.h"
#include "sftp_transfer/transfers.h"
#include "ssh/health.h"
#include "ssh/host_key.h"
#include "ssh/session.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "ssh_exec/ssh_exec.h"
#include "terminals/local_terminal.h"
#include "terminals/ssh_terminal_channel.h"
#include "updater/updater.h"
#include "workspace_search/engine.h"

namespace qv {
namespace {

// Each wait by its own constant where a header declares it; the few kept
// inside one source file are named here as written there.
constexpr std::string_view kKnownWaits[] = {
    ApiWebSocketRuntime::kCloseLinger.name,
    kCatalogStatementLimit.name,
    kDbHealthProbeLimit.name,
    kDbTablePageLimit.name,
    kDbAcquireTimeout.name,
    kDbIdleTimeout.name,
    kDbSqliteIdleTimeout.name,
    kDbMaxLifetime.name,
    kDbSlowAcquire.name,
    kDbConnectRetryPause.name,
    kDbCancelSettle.name,
    kDbUpkeepRetry.name,
    kDbQueryTimeLimit.name,
    kDbHeapReleaseDelay.name,
    kDbHeapReleaseRetry.name,
    kDbTransactionControlLimit.name,
    kInstanceConnectTimeout.name,
    kInstanceIoTimeout.name,
    devtools::BrowserProcess::kCloseGrace.name,
    devtools::kCallTimeout.name,
    kForwardSessionCheck.name,
    kGitDetectSftpWait.name,
    kGitStopGrace.name,
    kGitCommandWait.name,
    kGitRemoteCommandWait.name,
    kRemoteListLimit.name,
    kRemoteEngineProbeLimit.name,
    kRemoteSearchCommandLimit.name,
    kGroupExitWait.name,
    TaskPool::kIdleRetire.name,
    kS3HealthProbeWait.name,
    kS3ConnectWait.name,
    kS3StallWait.name,
    kS3RetryPause.name,
    kSftpSearchPathLimit.name,
    kSftpSearchContentsLimit.name,
    kTransferProgressInterval.name,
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
    kLocalTerminalBatchWait.name,
    kSshTerminalFlushInterval.name,
    kSearchProgressInterval.name,
    kLspReadyWait.name,
    kCodexRequestWait.name,
    kCodexVersionProbeWait.name,
    kCodexRevertGitWait.name,
    kCodexToolApprovalWait.name,
    kDebugReadyWait.name,
    kDebugOutputEmitInterval.name,
    kCodexRegistryConnectWait.name,
    kCodexRegistryRequestWait.name,
    kCodexSchemaGenerationWait.name,
    kCodexLiveProbeWait.name,
    kLspStderrSettleWait.name,
    kLspProbeWait.name,
    kPhpLintWait.name,
    kPhpLintExitWait.name,
    portal::kPortalAnswerWait.name,
    updater::kStallWait.name,
    kBackupImportLifetime.name,
    kBugReportConnectLimit.name,
    kBugReportRequestLimit.name,
    kCpuSampleMinInterval.name,
    kSshExecSecond.name,
    "db.mysql.kill_connect",
    "rpc.call_timeout",
    "ssh.connection.idle_poll",
    "startup.accelerator_keys_delay",
    "window.refocus_delay",
    "workspace_search.memory_release",
};

}  // namespace

std::span<const std::string_view> known_wait_names() { return kKnownWaits; }

bool is_known_wait(std::string_view name) {
  for (const std::string_view known : kKnownWaits) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace qv

// The search that needs nothing on the server but SFTP: a breadth-first walk
// of the folder, each candidate file read as text and searched here, each
// file's matches sent as one batch while the walk goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "runtime/cancellation.h"
#include "workspace_search/events.h"
#include "workspace_search/records.h"

namespace qv {

class SshSessionRegistry;

// Taking this many entries from listings ends the walk as limited.
inline constexpr std::uint64_t kSftpSearchEntryLimit = 99999;

struct SftpSearchInputs {
  SearchEventSink emit;
  WorkspaceSearchIdentity identity;
  std::string request_id;
  std::uint64_t generation = 0;
  std::shared_ptr<SshSessionRegistry> sessions;
  std::string session_id;
  std::string root;
  std::string query;
  WorkspaceSearchOptions options;
  CancellationToken cancel;
  std::unordered_set<std::string> buffer_paths;
  std::uint64_t limit = 1;
};

// The walk's counters (binarySkipped, durationMs and truncated stay zero).
// A folder or file that cannot be read is counted as skipped. Throws AppError:
// canceled "Pesquisa cancelada.", the session look-up's error, a path outside
// the root, the matcher's error, connection_interrupted when the session is
// lost and timeout when the server stops answering.
WorkspaceSearchStats run_sftp_progressive_search(const SftpSearchInputs& inputs);

}  // namespace qv

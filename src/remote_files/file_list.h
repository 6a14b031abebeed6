// Quick open over SSH: the files under a remote folder, from the remote file
// index while its list is fresh, else listed live and stored. Commands run on
// the server only for a trusted workspace, under its trust lease; otherwise
// the folder is walked over SFTP.
#pragma once

#include <string>
#include <vector>

#include "workspace_search/records.h"

namespace qv {

class RemoteEngineCache;
class RemoteIndexStore;
class SshSessionRegistry;
class WorkspaceTrustStore;

// The application's stores a listing works with.
struct RemoteListingStores {
  SshSessionRegistry& sessions;
  WorkspaceTrustStore& trust;
  RemoteIndexStore& index;
  RemoteEngineCache& engines;
};

// Throws AppError. The session must belong to `window_label`.
std::vector<WorkspaceFileEntry> list_remote_workspace(const RemoteListingStores& stores,
                                                      const std::string& window_label, const std::string& session_id,
                                                      const std::string& root, const WorkspaceSearchOptions& options);

}  // namespace qv

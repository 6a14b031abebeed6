// Carrying out a previewed folder sync: the plan is built again from the same
// inputs and must still have the hash the user confirmed; then its files move
// one at a time, each as an ordinary tracked transfer, after the folders that
// hold them exist on the destination side.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sftp_sync/sync_plan.h"

namespace qv {

class SshSessionRegistry;

// How one file moves. Both throw AppError; the command binds them to the
// tracked transfers of the calling window.
struct SyncTransfers {
  // Stores the local file in `remote_folder` under `file_name`, replacing
  // any file of that name.
  std::function<void(const std::shared_ptr<SftpClient>& client, const std::string& local_file,
                     const std::string& remote_folder, const std::string& file_name)>
      upload;
  // Brings the remote file to `local_target`, whose folder exists.
  std::function<void(const std::shared_ptr<SftpClient>& client, const std::string& remote_file,
                     const std::string& local_target)>
      download;
};

// Makes every folder of the remote folder's chain exist, from the top of the
// server's tree down. A link below the root must lead to a folder inside
// the root, so that an upload never lands outside it. Throws AppError.
void ensure_remote_sync_folder(SftpClient& client, const std::string& remote_root, const std::string& remote_folder);

// Makes the folders between the local root and the target exist. A link on
// the way must lead to a folder inside the root, so that a download never
// lands outside it. Throws AppError.
void ensure_local_sync_parent(const std::string& local_root, const std::string& relative_path);

// The session checks, the plan and its hash check, then the transfers in
// plan order. Throws the first AppError.
SftpSyncResult apply_sftp_sync(SshSessionRegistry& sessions, const std::string& window_label, const std::string& session_id,
                               const std::string& local_root, const std::string& remote_root,
                               SyncDirection direction, const std::string& expected_plan_hash,
                               const SyncTransfers& transfers, const SyncPlanLimits& limits = {});

// preview: the session checks, then the plan.
SftpSyncPlan preview_sftp_sync(SshSessionRegistry& sessions, const std::string& window_label, const std::string& session_id,
                               const std::string& local_root, const std::string& remote_root,
                               SyncDirection direction, const SyncPlanLimits& limits = {});

}  // namespace qv

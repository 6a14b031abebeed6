#include "sftp_sync/sync_apply.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "place/place.h"
#include "sftp/remote_values.h"
#include "ssh/session_registry.h"

namespace qv {
namespace {

std::vector<std::string> split_segments(std::string_view text) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    segments.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

std::filesystem::path local_path_of(const std::string& local_root, const std::vector<std::string>& segments,
                                    std::size_t count) {
  std::filesystem::path path(local_root);
  for (std::size_t i = 0; i < count; ++i) path /= segments[i];
  return path;
}

bool is_remote_link_attributes(const SftpAttributes& attributes) {
  return attributes.permissions && (*attributes.permissions & 0120000) == 0120000;
}

void upload_entry(const std::shared_ptr<SftpClient>& client, const SftpSyncPlan& plan, const SyncPlanEntry& entry,
                  const SyncTransfers& transfers) {
  const std::vector<std::string> segments = split_segments(entry.relative_path);
  const std::filesystem::path local_file = local_path_of(plan.local_root_path, segments, segments.size());
  const std::string target = join_remote_sync_path(plan.remote_root, entry.relative_path);
  const std::size_t last_slash = target.rfind('/');
  // The text before the last "/", or "/" when that is nothing.
  const std::string folder =
      last_slash == std::string::npos || last_slash == 0 ? std::string(1, '/') : target.substr(0, last_slash);
  validate_remote_sync_root(folder);
  ensure_remote_sync_folder(*client, plan.remote_root, folder);
  const std::string file_name = last_slash == std::string::npos ? target : target.substr(last_slash + 1);
  // The file system's own name: a lossy text would name another file.
  transfers.upload(client, local_file.native(), folder, file_name);
}

void download_entry(const std::shared_ptr<SftpClient>& client, const SftpSyncPlan& plan, const SyncPlanEntry& entry,
                    const SyncTransfers& transfers) {
  const std::string remote_file = join_remote_sync_path(plan.remote_root, entry.relative_path);
  // Every segment passed the relative path check, so each is a plain name
  // here: this platform has no drive or other prefix a name could turn into.
  const std::vector<std::string> segments = split_segments(entry.relative_path);
  const std::filesystem::path target = local_path_of(plan.local_root_path, segments, segments.size());
  ensure_local_sync_parent(plan.local_root_path, entry.relative_path);
  transfers.download(client, remote_file, target.native());
}

}  // namespace

void ensure_remote_sync_folder(SftpClient& client, const std::string& remote_root, const std::string& remote_folder) {
  if (remote_folder == "/") return;
  // The levels strictly below the root.
  const auto below_root = [&](std::string_view path) {
    return path != remote_root && absolute_path_is_within(remote_root, path);
  };
  std::string_view rest = remote_folder;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string prefix;
  for (const std::string& segment : split_segments(rest)) {
    prefix += "/";
    prefix += segment;
    std::optional<SftpAttributes> attributes;
    try {
      if (below_root(prefix)) {
        // Below the root a link is looked at, not through: the walk never
        // descends into one, and one leading out of the root would take the
        // upload with it.
        attributes = client.lstat(prefix);
        if (is_remote_link_attributes(*attributes)) {
          std::string resolved;
          try {
            resolved = client.realpath(prefix);
          } catch (const SftpError& error) {
            throw app_error_from_sftp(error.what());
          }
          if (!absolute_path_is_within(remote_root, resolved)) throw validation_error(kInvalidRelativePath);
          attributes = client.stat(prefix);
        }
      } else {
        attributes = client.stat(prefix);
      }
    } catch (const SftpError&) {
      attributes.reset();
    }
    if (!attributes) {
      // Whatever the reason, an unreadable level is created; when it does
      // exist after all, the MKDIR says so.
      try {
        client.mkdir(prefix);
      } catch (const SftpError& error) {
        throw app_error_from_sftp(error.what());
      }
      continue;
    }
    if (!is_folder_attributes(*attributes)) throw validation_error(fmt::format("\"{}\" existe e não é uma pasta.", prefix));
  }
}

void ensure_local_sync_parent(const std::string& local_root, const std::string& relative_path) {
  const std::vector<std::string> segments = split_segments(relative_path);
  const std::filesystem::path root(local_root);
  for (std::size_t depth = 1; depth < segments.size(); ++depth) {
    const std::filesystem::path folder = local_path_of(local_root, segments, depth);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
      if (errno != ENOENT) throw app_error_from_io(std::error_code(errno, std::generic_category()));
      if (::mkdir(folder.c_str(), 0777) == 0) continue;
      if (errno != EEXIST) throw app_error_from_io(std::error_code(errno, std::generic_category()));
      if (::lstat(folder.c_str(), &info) != 0) {
        throw app_error_from_io(std::error_code(errno, std::generic_category()));
      }
    }
    if (S_ISDIR(info.st_mode)) continue;
    if (!S_ISLNK(info.st_mode)) throw app_error_from_io(std::error_code(ENOTDIR, std::generic_category()));
    // The plan never descends into a link, so one here was either made after
    // the walk or hides a folder the remote side has: follow it only while
    // it stays inside the root.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(folder, error);
    if (error || !absolute_path_is_within(root.native(), resolved.native()) || !std::filesystem::is_directory(resolved, error)) {
      throw validation_error(kInvalidRelativePath);
    }
  }
}

SftpSyncPlan preview_sftp_sync(SshSessionRegistry& sessions, const std::string& window_label, const std::string& session_id,
                               const std::string& local_root, const std::string& remote_root,
                               SyncDirection direction, const SyncPlanLimits& limits) {
  const std::shared_ptr<SftpClient> client = window_sftp_client(sessions, session_id, window_label);
  return build_sftp_sync_plan(*client, local_root, remote_root, direction, limits);
}

SftpSyncResult apply_sftp_sync(SshSessionRegistry& sessions, const std::string& window_label, const std::string& session_id,
                               const std::string& local_root, const std::string& remote_root,
                               SyncDirection direction, const std::string& expected_plan_hash,
                               const SyncTransfers& transfers, const SyncPlanLimits& limits) {
  const std::shared_ptr<SftpClient> client = window_sftp_client(sessions, session_id, window_label);
  const SftpSyncPlan plan = build_sftp_sync_plan(*client, local_root, remote_root, direction, limits);
  if (plan.plan_hash != expected_plan_hash) {
    throw new_app_error(AppErrorKind::FileChanged,
                        "A origem ou o destino mudou depois do preview. Revise a sincronização novamente.");
  }
  SftpSyncResult result;
  for (const SyncPlanEntry& entry : plan.entries) {
    validate_sync_relative_path(entry.relative_path);
    if (direction == SyncDirection::Upload) {
      upload_entry(client, plan, entry, transfers);
    } else {
      download_entry(client, plan, entry, transfers);
    }
    ++result.files_transferred;
    result.bytes_transferred += entry.size;
  }
  return result;
}

}  // namespace qv

#include "remote_search/sftp_engine.h"

#include <algorithm>
#include <array>
#include <deque>

#include "errors/app_error.h"
#include "remote_search/remote_engine.h"
#include "remote_search/remote_events.h"
#include "sftp/listing.h"
#include "sftp/reads.h"
#include "ssh/session_registry.h"
#include "ssh_exec/ssh_exec.h"
#include "workspace_search/matcher.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 6> kNeverEntered = {".git", "node_modules", "target", "dist", "build", "vendor"};

[[noreturn]] void throw_canceled() { throw search_canceled_error(); }

// A failed listing or read of one entry is that entry's trouble (gone,
// refused, a folder, too large, not text) and the walk goes on. A failure
// without such a cause may be the session's own: one more request tells. When
// the connection is gone or the server no longer answers, no later entry can
// be read either, so the search ends with that error instead of counting the
// rest of the tree as skipped.
void end_walk_if_session_failed(SftpClient& client, const std::string& root, const SftpCall& call,
                                const AppError& failure) {
  if (call.cancel->is_cancelled()) throw_canceled();
  switch (failure.kind) {
    case AppErrorKind::Internal:
    case AppErrorKind::ConnectionInterrupted:
    case AppErrorKind::Timeout:
      break;
    default:
      return;
  }
  if (client.is_closed()) throw connection_interrupted_error();
  try {
    client.stat(root, call);
  } catch (const SftpError& session_failure) {
    switch (session_failure.kind) {
      case SftpError::Kind::Canceled: throw_canceled();
      case SftpError::Kind::Timeout: throw timeout_error();
      case SftpError::Kind::ConnectionLost: throw connection_interrupted_error();
      case SftpError::Kind::Status:
      case SftpError::Kind::NotRegularFile:
      case SftpError::Kind::Protocol: break;  // the server still answers
    }
  }
}

bool passes_globs(const WorkspaceSearchOptions& options, const std::string& relative) {
  if (!options.include.empty() &&
      std::none_of(options.include.begin(), options.include.end(),
                   [&](const std::string& pattern) { return glob_matches_path(pattern, relative); })) {
    return false;
  }
  return std::none_of(options.exclude.begin(), options.exclude.end(),
                      [&](const std::string& pattern) { return glob_matches_path(pattern, relative); });
}

}  // namespace

WorkspaceSearchStats run_sftp_progressive_search(const SftpSearchInputs& in) {
  const std::shared_ptr<SftpClient> client = session_sftp_client(*in.sessions, in.session_id);
  const std::uint64_t size_limit = effective_max_file_size(in.options);
  const SftpCall call{kNoDeadline, &in.cancel};
  WorkspaceSearchStats stats;
  std::uint64_t entries_seen = 0;
  std::deque<std::string> folders{in.root};

  while (!folders.empty()) {
    const std::string folder = std::move(folders.front());
    folders.pop_front();
    if (in.cancel.is_cancelled()) throw_canceled();
    std::vector<SftpDirEntry> listing;
    try {
      listing = sftp_read_dir(*client, folder, call);
    } catch (const AppError& failure) {
      end_walk_if_session_failed(*client, in.root, call, failure);
      stats.files_skipped += 1;
      continue;
    }
    if (in.cancel.is_cancelled()) throw_canceled();

    for (const SftpDirEntry& entry : listing) {
      entries_seen += 1;
      if (entries_seen > kSftpSearchEntryLimit) {
        stats.limit_reached = true;
        return stats;
      }
      if (entry.kind == EntryKind::Directory) {
        const bool skipped = std::find(kNeverEntered.begin(), kNeverEntered.end(), entry.name) != kNeverEntered.end() ||
                             (!in.options.search_hidden && entry.name.starts_with('.'));
        if (!skipped) folders.push_back(entry.path);
        continue;
      }
      if (entry.kind != EntryKind::File) continue;  // links are never followed
      if (in.buffer_paths.contains(normalize_remote_path(entry.path))) continue;
      if (entry.size && *entry.size > size_limit) {
        stats.large_skipped += 1;
        continue;
      }
      const std::string relative = relative_to_remote_root(in.root, entry.path);
      if (!passes_globs(in.options, relative)) continue;

      SftpTextFile file;
      try {
        file = sftp_read_text_file(*client, entry.path, call);
      } catch (const AppError& failure) {
        end_walk_if_session_failed(*client, in.root, call, failure);
        stats.files_skipped += 1;
        continue;
      }
      if (in.cancel.is_cancelled()) throw_canceled();

      stats.files_scanned += 1;
      std::vector<WorkspaceSearchMatch> matches =
          search_text_matches(entry.path, relative, file.content, WorkspaceEntrySource::Remote, in.query, in.options);
      stats.matches += matches.size();
      emit_search_batch_event(in.emit, in.identity, in.request_id, in.generation, std::move(matches));
      if (stats.matches >= in.limit) {
        stats.limit_reached = true;
        return stats;
      }
    }
  }
  return stats;
}

}  // namespace qv

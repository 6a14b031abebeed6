#include "remote_files/listing.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "place/process.h"
#include "remote_search/remote_exec.h"
#include "runtime/task_pool.h"
#include "sftp/listing.h"
#include "ssh/session_registry.h"
#include "ssh_exec/ssh_exec.h"
#include "text/shell_quote.h"
#include "text/unicode.h"

namespace qv {
namespace {

constexpr std::size_t kWalkBatch = 8;

bool is_skipped_folder(std::string_view name) {
  return std::find(std::begin(kRemoteListSkippedFolders), std::end(kRemoteListSkippedFolders), name) !=
         std::end(kRemoteListSkippedFolders);
}

bool relative_is_hidden(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (end > start && relative[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

bool passes_patterns(const WorkspaceSearchOptions& options, std::string_view relative) {
  if (!options.include.empty() && std::none_of(options.include.begin(), options.include.end(),
                                               [&](const std::string& p) { return glob_matches_path(p, relative); })) {
    return false;
  }
  return std::none_of(options.exclude.begin(), options.exclude.end(),
                      [&](const std::string& p) { return glob_matches_path(p, relative); });
}

}  // namespace

std::string build_remote_list_command(std::string_view folder, const WorkspaceSearchOptions& options,
                                      RemoteSearchEngine engine) {
  switch (engine) {
    case RemoteSearchEngine::Ripgrep: {
      std::string words = "\"$quorvalent_rg\" --files --null --color=never";
      if (options.search_hidden) words += " --hidden";
      if (!options.use_ignore_files) words += " --no-ignore";
      for (const std::string& pattern : options.include) words += " -g " + text::shell_quote(pattern);
      for (const std::string& pattern : options.exclude) words += " -g " + text::shell_quote("!" + pattern);
      // The same rg the engine probe found, also when only a fixed place has it.
      return place_shell_line(folder,
                              std::string(kRemoteRgProbeScript) +
                                  " || { printf '%s\\n' 'quorvalent: rg not found' >&2; exit 127; }; " + words,
                              PlaceCdFailure::Exit126);
    }
    case RemoteSearchEngine::GitGrep:
      // git would otherwise also print names with non-ASCII bytes, quotes or
      // control characters in quoted, escaped form.
      return place_shell_line(folder, "git ls-files -z -co --exclude-standard");
    case RemoteSearchEngine::FindGrep:
    case RemoteSearchEngine::Sftp: {
      std::string prune;
      for (std::string_view name : kRemoteListSkippedFolders) {
        if (!prune.empty()) prune += " -o ";
        prune += "-name " + text::shell_quote(name);
      }
      if (!options.search_hidden) prune += " -o -name '.?*'";
      return place_shell_line(folder, "find . \\( " + prune + " \\) -prune -o -type f -print0");
    }
  }
  return {};
}

RemoteFileListing parse_remote_list_output(std::string_view folder, const SshExecOutput& output) {
  std::string_view out = output.stdout_text;
  bool cut = output.truncated;
  if (out.size() > kRemoteListOutputLimit) {
    out = out.substr(0, kRemoteListOutputLimit);
    cut = true;
  }
  const bool ran_clean = output.exit_code == 0u;
  if (text::trim_white_space(out).empty() && !ran_clean) {
    const std::string detail(text::trim_white_space(output.stderr_text));
    throw internal_error(detail.empty() ? std::string("Nao foi possivel indexar os arquivos remotos.")
                                        : "Nao foi possivel indexar os arquivos remotos: " + detail);
  }

  // Every engine ends each name with a NUL: a name may hold a line break.
  const char separator = '\0';
  // Output cut at the cap ends inside a name: that fragment names no file.
  if (cut) {
    const std::size_t last = out.rfind(separator);
    out = last == std::string_view::npos ? std::string_view() : out.substr(0, last + 1);
  }

  RemoteFileListing listing;
  // An engine that reports an error (a folder it could not read, a failed
  // exit) or whose output was cut has not listed the whole tree.
  listing.complete = !cut && ran_clean && text::trim_white_space(output.stderr_text).empty();
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find(separator, start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    if (lines == kRemoteListMaxEntries) {
      listing.complete = false;
      break;
    }
    ++lines;
    // An empty name names no file; it would otherwise become the folder itself.
    if (line.empty()) continue;
    if (std::optional<WorkspaceFileEntry> entry = remote_file_entry_from_line(folder, line)) {
      if (entry->relative_path.empty()) continue;
      listing.files.push_back(std::move(*entry));
    }
  }
  return listing;
}

RemoteFileListing list_remote_workspace_files(SshSessionRegistry& registry, const WindowProfileKey& scope,
                                              const std::string& folder, const WorkspaceSearchOptions& options,
                                              RemoteSearchEngine engine, const CancellationToken& cancel) {
  const std::string line = build_remote_list_command(folder, options, engine);
  RemoteExecRequest request{scope, line, kRemoteListLimit.get(), cancel, {}};
  request.no_session_message = "Conecte este perfil SSH no Quorvalent antes de executar comandos pela IA.";
  const SshExecOutput output = run_remote_search_command(registry, request);
  return parse_remote_list_output(folder, output);
}

RemoteFileListing walk_remote_workspace_sftp(const std::shared_ptr<SftpClient>& client, const std::string& folder,
                                             const WorkspaceSearchOptions& options, const CancellationToken& cancel,
                                             std::size_t max_entries) {
  using Outcome = std::variant<std::vector<SftpDirEntry>, AppError>;
  struct Batch {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Outcome> finished;  // in the order the reads ended
  };

  RemoteFileListing listing;
  std::deque<std::string> queue{folder};
  bool full = false;
  while (!queue.empty() && !full) {
    if (cancel.is_cancelled()) throw search_canceled_error();
    const std::size_t count = std::min(kWalkBatch, queue.size());
    auto batch = std::make_shared<Batch>();
    for (std::size_t i = 0; i < count; ++i) {
      task_pool().spawn([batch, client, cancel, path = std::move(queue.front())] {
        Outcome outcome = std::vector<SftpDirEntry>{};
        try {
          outcome = sftp_read_dir(*client, path, SftpCall{kNoDeadline, &cancel});
        } catch (const AppError& error) {
          outcome = error;
        } catch (const std::exception& error) {
          outcome = internal_error(error);
        }
        std::lock_guard lock(batch->mutex);
        batch->finished.push_back(std::move(outcome));
        batch->done.notify_all();
      });
      queue.pop_front();
    }
    std::vector<Outcome> outcomes;
    {
      std::unique_lock lock(batch->mutex);
      batch->done.wait(lock, [&] { return batch->finished.size() == count; });
      outcomes = std::move(batch->finished);
    }
    if (cancel.is_cancelled()) throw search_canceled_error();

    for (Outcome& outcome : outcomes) {
      if (AppError* error = std::get_if<AppError>(&outcome)) throw *error;
      for (SftpDirEntry& entry : std::get<std::vector<SftpDirEntry>>(outcome)) {
        if (entry.kind == EntryKind::Symlink) continue;
        if (entry.kind == EntryKind::Directory) {
          if (is_skipped_folder(entry.name)) continue;
          if (!options.search_hidden && !entry.name.empty() && entry.name.front() == '.') continue;
          queue.push_back(std::move(entry.path));
          continue;
        }
        std::string relative = relative_to_remote_root(folder, entry.path);
        if (!passes_patterns(options, relative)) continue;
        if (listing.files.size() >= max_entries) {
          // A file beyond the cap exists: the list stops here, marked cut.
          listing.complete = false;
          full = true;
          break;
        }
        const bool hidden = relative_is_hidden(relative);
        listing.files.push_back(WorkspaceFileEntry{std::move(entry.path), std::move(relative), entry.size.value_or(0),
                                                   hidden, WorkspaceEntrySource::Remote});
      }
      if (full) break;
    }
  }
  std::stable_sort(listing.files.begin(), listing.files.end(),
                   [](const WorkspaceFileEntry& a, const WorkspaceFileEntry& b) {
                     return a.relative_path < b.relative_path;
                   });
  return listing;
}

RemoteFileListing walk_remote_workspace_sftp(SshSessionRegistry& registry, const std::string& session_id,
                                             const std::string& folder, const WorkspaceSearchOptions& options,
                                             const CancellationToken& cancel) {
  return walk_remote_workspace_sftp(session_sftp_client(registry, session_id), folder, options, cancel);
}

}  // namespace qv

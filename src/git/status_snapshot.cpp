#include "git/status_snapshot.h"

#include <chrono>

#include "git/repository_info.h"
#include "runtime/deadline.h"

namespace qv {

std::vector<std::string> git_status_snapshot_args() {
  return {"-c",       "color.ui=false", "status", "--porcelain=v2", "--branch", "--show-stash", "-z",
          "--untracked-files=all", "--ignored=matching"};
}

namespace {

// Where the entries go: records of the snapshot, or text.
GitStatusSnapshot read_status(const GitContext& git, const Place& target, std::string_view workspace_folder,
                              GitStatusFilesText* text) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  const bool over_ssh = std::holds_alternative<Place::Ssh>(target.value);
  const Clock::time_point discovery_started = Clock::now();

  std::uint32_t discovery_commands = 0;
  GitRepository repository = lookup_git_root_cache(git, workspace_folder, target);
  if (!repository) {
    const GitRepository folder = create_git_executor(git, target);
    // In a local repository's own folder the status command, the longest of
    // the calls, starts together with the detection, which then adds no
    // time of its own. The quick metadata calls start once the repository
    // is known: started as well, they would take the processors from it.
    repository = detect_repository_root(git, *folder, workspace_folder, target, [](const std::filesystem::path&) {
      return std::vector<std::vector<std::string>>{git_status_snapshot_args()};
    });
    if (!repository) {
      GitStatusSnapshot snapshot;
      snapshot.git_version = read_git_version(*folder);
      snapshot.generation = git.generations->next();
      snapshot.generated_at_ms = git_wall_clock_ms();
      snapshot.performance.total_ms = elapsed_ms(started);
      snapshot.performance.discovery_ms = elapsed_ms(discovery_started);
      snapshot.performance.command_count = 2;
      return snapshot;
    }
    store_git_root_cache(git, repository->root(), workspace_folder, target);
    discovery_commands = 1;
  }
  const std::uint64_t discovery_ms = elapsed_ms(discovery_started);

  // The entries are read while git writes them; a failed status drops what
  // was read, and only the finished parse draws a generation.
  GitStatusSnapshot snapshot;
  snapshot.repository = true;
  if (text) text->begin(*repository);
  PorcelainStatusReader reader(snapshot, [&](const GitStatusEntry& entry) {
    if (text) {
      text->add(entry);
      return;
    }
    snapshot.files.push_back(git_status_file(*repository, entry));
  });
  // Each showing holds all of the output so far; the text is given room for
  // the entries in all of it before it is read.
  GitRepositoryInfo info = repository->repository_info_watched(git_status_snapshot_args(), [&](std::string_view output) {
    if (text) text->expect(output.size());
    reader.read(output);
  });
  git_failure_message(info.output, "consultar o status");
  reader.finish(info.output.stdout_bytes);
  snapshot.generated_at_ms = git_wall_clock_ms();
  snapshot.generation = git.generations->next();
  snapshot.root = repository->root();
  snapshot.remotes = std::move(info.remotes);
  snapshot.identity = GitIdentity{std::move(info.user_name), std::move(info.user_email)};
  snapshot.git_version = std::move(info.version);
  snapshot.output_truncated = info.output.truncated;

  GitStatusPerformance& performance = snapshot.performance;
  performance.total_ms = elapsed_ms(started);
  performance.discovery_ms = discovery_ms;
  performance.status_ms = info.status_ms;
  performance.metadata_ms = info.metadata_ms;
  performance.command_count = info.command_count + discovery_commands;
  if (over_ssh) {
    git.performance->record("ssh.git.status", performance.total_ms, info.output.stdout_bytes.size(),
                            performance.command_count, 2ull * performance.command_count);
  }
  return snapshot;
}

}  // namespace

GitStatusSnapshot read_git_status(const GitContext& git, const Place& target, std::string_view workspace_folder) {
  return read_status(git, target, workspace_folder, nullptr);
}

GitStatusSnapshot read_git_status(const GitContext& git, const Place& target, std::string_view workspace_folder,
                                  GitStatusFilesText& files) {
  return read_status(git, target, workspace_folder, &files);
}

}  // namespace qv

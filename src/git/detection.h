// From a git target to the repository it lies in. A repository is used only
// when its work tree and both of its metadata folders lie inside the folder
// the user authorised: a repository that starts above that folder, a linked
// worktree or an external submodule whose metadata lives elsewhere is
// refused. Roots detected on SSH servers are remembered per connected session
// so that later commands skip the detection round trips.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "git/executor.h"
#include "git/ssh_runner.h"
#include "performance/performance.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "place/place.h"

namespace qv {

class AuthorizedLocalRoots;
class SshSessionRegistry;

// Each SFTP canonicalisation of a detection waits at most this long.
inline constexpr NamedWait kGitDetectSftpWait{"git.detect.sftp", std::chrono::seconds(30)};

// Detected SSH repository roots, by profile key (profile id, or window, NUL
// and profile id), NUL and the folder asked about. Bounded: storing a new key
// into a full cache first drops one entry. One per application.
class GitRootCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  struct Entry {
    std::string session_id;
    std::string root;
    std::string authorized_root;
  };

  static std::string key(std::string_view profile_id, std::string_view path);

  std::optional<Entry> find(const std::string& key) const;
  void store(const std::string& key, Entry entry);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Numbers the status and HEAD snapshots of one application, so that
// snapshots taken by concurrent commands get distinct, increasing numbers
// (the first is 1).
class GitSnapshotGenerations {
 public:
  std::uint64_t next() { return last_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<std::uint64_t> last_{0};
};

// What the work of one git command draws on: where git may run (the folders
// the user authorised, the SSH sessions), the SSH roots detected earlier, the
// token that stops every git process and SFTP request of the command, the
// application's snapshot numbers and where its spans are recorded.
struct GitContext {
  std::shared_ptr<AuthorizedLocalRoots> roots;
  std::shared_ptr<SshSessionRegistry> sessions;
  std::shared_ptr<GitRootCache> root_cache;
  CancellationToken cancel;
  std::shared_ptr<GitSnapshotGenerations> generations;
  std::shared_ptr<PerformanceRecorder> performance;
};

// An executor working in the target's folder, without starting anything.
GitRepository create_git_executor(const GitContext& git, const Place& target);

// The executor rooted at the repository's top-level folder; null when the
// folder lies in no repository.
GitRepository detect_repository_root(const GitContext& git, const GitExecutor& executor,
                                     std::string_view authorized_root, const Place& target);

// The repository of the target, or validation "Esta pasta não contém um
// repositório Git.".
GitRepository locate_git_repository(const GitContext& git, const Place& target);

// The target to work on: an SSH target re-rooted at its repository (cached or
// detected); a local target, or a folder in no repository, unchanged.
Place open_git_repository(const GitContext& git, std::string_view authorized_root, const Place& target);

std::unique_ptr<SshGitExecutor> lookup_git_root_cache(const GitContext& git, std::string_view authorized_root,
                                                      const Place& target);
void store_git_root_cache(const GitContext& git, std::string_view root, std::string_view authorized_root,
                          const Place& target);

// An absolute server path without ".", empty parts and "..". Refuses relative
// paths, control characters, backslashes and climbing above "/".
std::string validate_remote_git_root(std::string_view path);


}  // namespace qv

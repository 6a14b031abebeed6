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
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git/executor.h"
#include "git/ssh_runner.h"
#include "performance/performance.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"
#include "place/place.h"

namespace qv {

class AuthorizedLocalRoots;
class FifoRwLock;
class SshSessionRegistry;

// Held for writing by every mutating git command, so that git mutations run
// one at a time in the whole application; guards no data. The key of its
// state handle, as a FifoRwLock may guard other things.
struct GitMutationLock {
  using Handle = FifoRwLock;
};

// Each SFTP canonicalisation of a detection waits at most this long.
inline constexpr NamedWait kGitDetectSftpWait{"git.detect.sftp", std::chrono::seconds(30)};

// Detected SSH repository roots, by the place asked about: the window's
// profile and the folder. Bounded: storing a new key into a full cache first drops one entry.
// One per application.
class GitRootCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  struct Entry {
    std::string session_id;
    std::string root;
    std::string authorized_root;
  };

  std::optional<Entry> find(const Place& key) const;
  void store(const Place& key, Entry entry);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Place, Entry> entries_;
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
  // The SSH session the command settled on when it resolved its target; every
  // line of the command then runs there without looking the profile up again.
  std::optional<std::string> ssh_session;
};

// Where the lines of an SSH target of this context run: a profile-named
// target on its window's profile (on the pinned session once there is one),
// a session-named target on that session.
SshGitSession ssh_git_session(const GitContext& git, const Place::Ssh& target);

// An executor working in the target's folder, without starting anything.
GitRepository create_git_executor(const GitContext& git, const Place& target);

// The executor rooted at the repository's top-level folder; null when the
// folder lies in no repository.
GitRepository detect_repository_root(const GitContext& git, const GitExecutor& executor,
                                     std::string_view authorized_root, const Place& target);

// The calls a command is about to make in the repository, each as its
// argument list, named from the folder git will run in.
using GitCallsAhead = std::function<std::vector<std::vector<std::string>>(const std::filesystem::path& folder)>;

// The same; where `executor` works in a local folder that holds its own .git
// folder (the usual repository root), the calls of `ahead` start together
// with the detection, and when the folder is the repository's root, the
// repository answers them from those runs (see LocalGitExecutor::
// with_runs_ahead), so the detection costs no time of its own. Otherwise
// they are dropped and the repository starts git as usual.
GitRepository detect_repository_root(const GitContext& git, const GitExecutor& executor,
                                     std::string_view authorized_root, const Place& target,
                                     const GitCallsAhead& ahead);

// What detect_repository_root asks git: the top-level folder, the metadata
// folder and the common metadata folder, one absolute path a line.
std::vector<std::string> git_detection_args();

// detect_repository_root once git has answered `output` (the standard output
// may go on after the three lines it reads).
GitRepository repository_from_detection(const GitContext& git, const CommandOutput& output,
                                        std::string_view authorized_root, const Place& target);

// Validation: "Esta pasta não contém um repositório Git.".
AppError git_no_repository_error();

// The repository of the target, or git_no_repository_error(), with the
// calls of `ahead` started together with a local detection as above.
GitRepository locate_git_repository(const GitContext& git, const Place& target, const GitCallsAhead& ahead = {});

// The target to work on: an SSH target re-rooted at its repository (cached or
// detected); a local target, or a folder in no repository, unchanged.
Place open_git_repository(const GitContext& git, std::string_view authorized_root, const Place& target);

// The repository a change works in, found once: its work tree and metadata
// inside `authorized_root` (a local target: inside its own folder, as
// locate_git_repository checks it); an SSH root is taken from and kept in the
// root cache. Null when the folder lies in no repository.
GitRepository open_change_repository(const GitContext& git, std::string_view authorized_root,
                                     const Place& target);

std::unique_ptr<SshGitExecutor> lookup_git_root_cache(const GitContext& git, std::string_view authorized_root,
                                                      const Place& target);
void store_git_root_cache(const GitContext& git, std::string_view root, std::string_view authorized_root,
                          const Place& target);

// An absolute server path without ".", empty parts and "..". Refuses relative
// paths, control characters, backslashes and climbing above "/".
std::string validate_remote_git_root(std::string_view path);


}  // namespace qv

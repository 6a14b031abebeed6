// From a git target to the repository it lies in. A repository is used only
// when its work tree and both of its metadata folders lie inside the folder
// the user authorised: a repository that starts above that folder, a linked
// worktree or an external submodule whose metadata lives elsewhere is
// refused. Roots detected on SSH servers are remembered per connected session
// so that later commands skip the detection round trips.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "git/executor.h"
#include "git/ssh_runner.h"
#include "runtime/waits.h"
#include "workspace_trust/git_target.h"

namespace qv {

class AuthorizedLocalRoots;
class SshSessionRegistry;

// Each SFTP canonicalisation of a detection waits at most this long.
inline constexpr NamedWait kGitDetectSftpWait{"git.detect.sftp", std::chrono::seconds(30)};

// Detected SSH repository roots, by profile id, NUL and the folder asked
// about; one cache per application. Bounded: storing a new key into a full
// cache first drops one entry.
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

// An executor working in the target's folder, without starting anything.
GitRepository create_git_executor(AuthorizedLocalRoots& roots, const std::shared_ptr<SshSessionRegistry>& sessions,
                                  const GitTarget& target);

// The executor rooted at the repository's top-level folder; null when the
// folder lies in no repository.
GitRepository detect_repository_root(const GitExecutor& executor, std::string_view authorized_root,
                                     const GitTarget& target, const std::shared_ptr<SshSessionRegistry>& sessions);

// The repository of the target, or validation "Esta pasta não contém um
// repositório Git.".
GitRepository locate_git_repository(AuthorizedLocalRoots& roots, const std::shared_ptr<SshSessionRegistry>& sessions,
                                    GitRootCache& root_cache, const GitTarget& target);

// The target to work on: an SSH target re-rooted at its repository (cached or
// detected); a local target, or a folder in no repository, unchanged.
GitTarget open_git_repository(std::string_view authorized_root, const GitTarget& target, AuthorizedLocalRoots& roots,
                              const std::shared_ptr<SshSessionRegistry>& sessions, GitRootCache& root_cache);

std::unique_ptr<SshGitExecutor> lookup_git_root_cache(GitRootCache& cache, std::string_view authorized_root,
                                                      const GitTarget& target,
                                                      const std::shared_ptr<SshSessionRegistry>& sessions);
void store_git_root_cache(GitRootCache& cache, std::string_view root, std::string_view authorized_root,
                          const GitTarget& target, const std::shared_ptr<SshSessionRegistry>& sessions);

// An absolute server path without ".", empty parts and "..". Refuses relative
// paths, control characters, backslashes and climbing above "/".
std::string validate_remote_git_root(std::string_view path);

// Byte-exact containment of server paths; a path is within itself.
bool remote_path_is_within(std::string_view folder, std::string_view path);

}  // namespace qv

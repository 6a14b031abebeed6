// Git on this machine: the program `git` from PATH, started in the repository
// root with a fixed, non-interactive environment, both output streams drained
// while it runs and capped, and a deadline that kills its whole process group.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "git/executor.h"

namespace qv {

// Bytes kept per stream of a local run; the rest is read and dropped.
inline constexpr std::size_t kLocalGitOutputCap = 4 * 1024 * 1024;

// A git call started before anyone asks for it (LocalGitExecutor::
// with_runs_ahead).
struct LocalGitRunAhead {
  std::vector<std::string> args;
  // When set, git does not look for a repository above the executor's folder
  // (GIT_CEILING_DIRECTORIES names its parent): the run is meant for a
  // repository whose root is that folder, and must not read or run what a
  // repository above it configures while that is still being checked. Such
  // a run is not started ahead where the parent's name holds a ':', which
  // that list cannot carry.
  bool within_folder = true;
};

class LocalGitExecutor : public GitExecutor {
 public:
  // `root`: a folder already resolved inside the user's authorised folders.
  explicit LocalGitExecutor(std::filesystem::path root, CancellationToken cancel = {});

  CommandOutput run(const std::vector<std::string>& args, NamedWait limit) const override;
  CommandOutput run_capped(const std::vector<std::string>& args, NamedWait limit, std::size_t cap) const override;
  CommandOutput run_streamed(const std::vector<std::string>& args, std::string_view input, NamedWait limit,
                             const std::function<void(std::string_view)>& on_output) const override;
  std::size_t output_cap() const override { return kLocalGitOutputCap; }
  // Five git processes at once: the main command, `remote -v`, the two
  // identity keys and `--version`.
  GitRepositoryInfo repository_info(const std::vector<std::string>& args) const override;
  // The main command's output is shown as each read of its pipe adds to it.
  GitRepositoryInfo repository_info_watched(const std::vector<std::string>& args,
                                            const std::function<void(std::string_view)>& on_output) const override;
  std::string root() const override;
  std::string join(std::string_view relative) const override;
  std::optional<std::string> join_prefix() const override;
  // Where the repository keeps its own .git folder, the two rebase folders
  // and the refs are looked up there directly; otherwise git is asked.
  bool rebase_in_progress() const override;
  bool ref_surely_absent(std::string_view name) const override;
  bool folder_is_inside(std::string_view relative) const override;
  std::unique_ptr<GitExecutor> with_cancel(CancellationToken cancel) const override;

  // The same folder, with git started at once for every one of `runs`: a
  // later run(), or run_streamed() without input, with the same arguments
  // takes the outcome of such a run (each run once) instead of starting git
  // again, so that calls made one
  // after another cost the time of the slowest. Other calls start git as
  // usual. Runs nobody took are stopped when the last executor made from
  // this one goes. A run that cannot be started is left out: its run() then
  // fails the usual way.
  std::unique_ptr<LocalGitExecutor> with_runs_ahead(const std::vector<LocalGitRunAhead>& runs) const;
  // Whether runs within the folder can be kept from looking above it: false
  // where the parent's name holds a ':'.
  bool runs_can_be_fenced() const;

  const std::filesystem::path& root_path() const { return root_; }

 private:
  struct RunsAhead;

  LocalGitExecutor(std::filesystem::path root, std::string root_text, CancellationToken cancel,
                   std::shared_ptr<RunsAhead> ahead);

  std::filesystem::path root_;
  // The display form of the root, made once: status parsing joins every
  // listed file to it.
  std::string root_text_;
  // Shared by the executors made from this one (with_cancel).
  std::shared_ptr<RunsAhead> ahead_;
};

// What rebase_in_progress() asks git: where the two rebase folders are.
std::vector<std::string> local_rebase_folders_args();

// A path as text for the user: invalid UTF-8 as U+FFFD, a verbatim "\\?\UNC\"
// prefix shown as "\\", a verbatim "\\?\" prefix removed.
std::string display_windows_path(const std::filesystem::path& path);

// The child's whole environment for `args`: this process's environment
// without any GIT_* variable (none may point git at another repository or
// configuration) and without askpass programs, plus the fixed settings that
// keep git from paging, opening an editor, prompting or translating its
// messages, and that make every pathspec a literal path.
std::map<std::string, std::string> local_git_environment(const std::vector<std::string>& args);

}  // namespace qv

// Git on an SSH server: every operation is one shell line run over an exec
// channel of the profile's connected session. Every word that comes from the
// user or the repository is quoted; the fixed parts of the lines are what the
// servers' shells see, byte for byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/executor.h"
#include "runtime/owner_keys.h"

namespace qv {

class SshSessionRegistry;

// Bytes kept per stream of a remote run.
inline constexpr std::size_t kSshGitOutputCap = 1024 * 1024;
// Exec channels one command keeps open at once (OpenSSH allows ten sessions
// per connection by default).
inline constexpr std::size_t kSshGitParallelRuns = 4;

std::string ssh_git_run_line(std::string_view root, const std::vector<std::string>& args);

// The session git runs on: a connected session of the window's profile, or,
// once a command has settled on one, that session itself (a run then fails
// as if the profile were not connected when it is gone).
struct SshGitSession {
  WindowProfileKey profile;
  std::optional<std::string> session_id;
};

class SshGitExecutor : public GitExecutor {
 public:
  SshGitExecutor(SshGitSession session, std::string root, std::shared_ptr<SshSessionRegistry> sessions,
                 CancellationToken cancel = {})
      : GitExecutor(std::move(cancel)),
        session_(std::move(session)),
        root_(std::move(root)),
        sessions_(std::move(sessions)) {}

  CommandOutput run(const std::vector<std::string>& args, NamedWait limit) const override;
  CommandOutput run_capped(const std::vector<std::string>& args, NamedWait limit, std::size_t cap) const override;
  // The input travels on the channel, followed by its end of file.
  CommandOutput run_streamed(const std::vector<std::string>& args, std::string_view input, NamedWait limit,
                             const std::function<void(std::string_view)>& on_output) const override;
  std::size_t output_cap() const override { return kSshGitOutputCap; }
  // One round trip: the main command and the four metadata queries in one
  // shell, their outputs framed by NUL-delimited section markers.
  GitRepositoryInfo repository_info(const std::vector<std::string>& args) const override;
  std::string root() const override { return root_; }
  std::string join(std::string_view relative) const override;
  std::optional<std::string> join_prefix() const override;
  bool rebase_in_progress() const override;
  // Through the session's SFTP channel (REALPATH, then STAT).
  bool folder_is_inside(std::string_view relative) const override;
  std::unique_ptr<GitExecutor> with_cancel(CancellationToken cancel) const override;
  std::size_t max_parallel_runs() const override { return kSshGitParallelRuns; }
  std::size_t longest_exec_string(const std::vector<std::string>& args) const override {
    return std::max(GitExecutor::longest_exec_string(args), ssh_git_run_line(root_, args).size() + 1);
  }

  const SshGitSession& session() const { return session_; }
  const std::shared_ptr<SshSessionRegistry>& sessions() const { return sessions_; }

 private:
  SshGitSession session_;
  std::string root_;
  std::shared_ptr<SshSessionRegistry> sessions_;
};

// Each text as one quoted shell word, in order.
std::vector<std::string> join_shell_words(const std::vector<std::string>& words);

// The three lines sent to the server.
std::string ssh_git_run_line(std::string_view root, const std::vector<std::string>& args);
std::string ssh_git_probe_line(std::string_view root, const std::vector<std::string>& args);
std::string ssh_git_rebase_line(std::string_view root);

struct GitProbeSection {
  std::string_view body;
  std::int32_t code = 0;
  std::string_view rest;
};

// Cuts the next section (NUL, name, ":", decimal code, NUL) off `rest`.
// Throws the internal error for a missing, unterminated or invalid marker.
GitProbeSection read_probe_section(std::string_view rest, std::string_view name);

// The repository information in the probe's output.
GitRepositoryInfo parse_git_probe_output(const CommandOutput& probe, std::uint64_t elapsed_ms);

// The connected session a line runs on, none when there is none.
std::optional<std::string> connected_git_session(SshSessionRegistry& sessions, const SshGitSession& session);

// Runs one line on the session (connected_git_session) and collects both streams up to
// kSshGitOutputCap each, within `limit` (clamp_git_limit). When `cancel`
// fires the channel is closed and git_canceled_error() thrown.
CommandOutput ssh_exec_git_line(SshSessionRegistry& sessions, const SshGitSession& session, std::string_view line,
                                NamedWait limit, const CancellationToken& cancel);

// How one line runs beyond that: the cap of each kept stream, standard input
// sent before its end of file, and a receiver that takes standard output as
// it arrives instead of keeping it.
struct SshGitLineOptions {
  std::size_t cap = kSshGitOutputCap;
  std::string_view input;
  const std::function<void(std::string_view)>* on_output = nullptr;
};
CommandOutput ssh_exec_git_line(SshSessionRegistry& sessions, const SshGitSession& session, std::string_view line,
                                NamedWait limit, const CancellationToken& cancel, const SshGitLineOptions& options);

}  // namespace qv

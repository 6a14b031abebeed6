// The one interface every git operation goes through. An executor hides where
// git runs: in a folder on this machine (LocalGitExecutor) or in a folder on a
// server reached through the profile's connected SSH session
// (SshGitExecutor). Commands never build a command line themselves.
//
// Operations block the calling thread (they are meant for task-pool threads)
// and throw AppError. Executors are immutable once built, so one executor may
// serve any number of concurrent calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"
#include "git/output.h"
#include "json/codec_fwd.h"
#include "runtime/cancellation.h"
#include "runtime/waits.h"

namespace qv {

// One configured remote. `url` is masked; `identity` digests the unmasked URL.
struct GitRemote {
  std::string name;
  std::string url;
  std::string identity;
};

// A main git command together with the facts a status view shows with it.
struct GitRepositoryInfo {
  CommandOutput output;
  std::vector<GitRemote> remotes;
  std::string version;
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  std::uint64_t status_ms = 0;
  std::uint64_t metadata_ms = 0;
  std::uint32_t command_count = 0;
};

// Every git process a command starts ends when its limit passes or when the
// command's token fires (trust withdrawn, window closed): it is first asked
// to stop (SIGTERM, so git removes its own lock files), given this grace,
// and then killed with whatever it started.
inline constexpr NamedWait kGitStopGrace{"git.stop.grace", std::chrono::seconds(2)};

// Linux refuses to exec with any one argument or environment string longer
// than this (MAX_ARG_STRLEN), NUL included.
inline constexpr std::size_t kMaxExecStringBytes = 128 * 1024;

// Git reads this argument as its sequence editor (the runners also hand the
// rest to git as GIT_SEQUENCE_EDITOR).
inline constexpr std::string_view kSequenceEditorPrefix = "sequence.editor=";

// The limits of one git process: local work, and work that talks to remotes
// or rewrites history.
inline constexpr NamedWait kGitCommandWait{"git.command.limit", std::chrono::seconds(30)};
inline constexpr NamedWait kGitRemoteCommandWait{"git.remote.limit", std::chrono::seconds(120)};

// A limit in force: at most 120 seconds, at least one millisecond.
std::chrono::milliseconds clamp_git_limit(std::chrono::milliseconds limit);

// The error of a git run stopped by its token.
AppError git_canceled_error();

class GitExecutor {
 public:
  explicit GitExecutor(CancellationToken cancel) : cancel_(std::move(cancel)) {}
  virtual ~GitExecutor() = default;

  // Runs git with `args` (each one argument, unquoted) in the executor's
  // folder, within `limit` (clamp_git_limit). Throws git_canceled_error()
  // once the executor's token has fired.
  virtual CommandOutput run(const std::vector<std::string>& args, NamedWait limit) const = 0;
  // The same, keeping at most `cap` bytes of each stream instead of the
  // runner's own output_cap().
  virtual CommandOutput run_capped(const std::vector<std::string>& args, NamedWait limit, std::size_t cap) const = 0;
  // Runs git with `input` on its standard input and hands its standard
  // output to `on_output` piece by piece as it arrives instead of keeping it
  // (the returned stdout_bytes stay empty; stderr is kept as by run()). An
  // exception from `on_output` stops git and passes through.
  virtual CommandOutput run_streamed(const std::vector<std::string>& args, std::string_view input, NamedWait limit,
                                     const std::function<void(std::string_view)>& on_output) const = 0;
  // The bytes run() keeps of each stream.
  virtual std::size_t output_cap() const = 0;
  // The main command `args` plus the remotes, identity and version queries.
  virtual GitRepositoryInfo repository_info(const std::vector<std::string>& args) const = 0;
  // The same, the main command's standard output shown to `on_output` while
  // it grows: each call gets all of it that is kept so far, of which the
  // earlier calls got a prefix. The result holds the whole of it, which the
  // last call may not have seen. An exception from `on_output` stops the
  // runs and passes through.
  virtual GitRepositoryInfo repository_info_watched(const std::vector<std::string>& args,
                                                    const std::function<void(std::string_view)>& on_output) const;
  // The folder git runs in, as shown to the user.
  virtual std::string root() const = 0;
  // The full path of a repository-relative path, as shown to the user.
  virtual std::string join(std::string_view relative) const = 0;
  // The text join() puts before every relative path that is valid UTF-8,
  // not empty and does not begin with "/", where that is one text for all
  // of them; none otherwise. Thousands of listed paths are then joined
  // without a call for each.
  virtual std::optional<std::string> join_prefix() const { return std::nullopt; }
  virtual bool rebase_in_progress() const = 0;
  // Whether `git rev-parse --verify name` would surely find nothing, as the
  // repository's files tell without starting git; false when unsure.
  virtual bool ref_surely_absent(std::string_view name) const {
    (void)name;
    return false;
  }
  // Whether the folder `relative` names under the root, once every link on
  // the way is followed, is still the root or below it (compared byte for
  // byte). False for a folder that cannot be resolved (missing, not a
  // folder); a failure to ask (a lost session) throws.
  virtual bool folder_is_inside(std::string_view relative) const = 0;
  // The same repository, its runs stopped by `cancel` instead.
  virtual std::unique_ptr<GitExecutor> with_cancel(CancellationToken cancel) const = 0;
  // How many runs one command may have going at once: over SSH each takes an
  // exec channel, and servers allow only a few sessions per connection
  // (terminals and forwards hold others).
  virtual std::size_t max_parallel_runs() const { return 8; }
  // The longest single string that running `args` hands to exec, its NUL
  // included: an argument, git's sequence-editor variable, or the variable
  // in which git passes its "-c" settings to the programs it starts; over
  // SSH also the command line the server's shell receives.
  virtual std::size_t longest_exec_string(const std::vector<std::string>& args) const;

  // Stops every run of this executor.
  const CancellationToken& cancel_token() const { return cancel_; }

 private:
  CancellationToken cancel_;
};

// A located repository: the executor rooted at its top-level folder.
using GitRepository = std::unique_ptr<GitExecutor>;

struct GitInvocation {
  std::vector<std::string> args;
  // An infinitive phrase completing "Não foi possível {}: {}".
  std::string_view label;
  NamedWait limit = kGitCommandWait;
};

// The reply of every mutating git command: {"message": "..."}.
struct GitOperationResult {
  std::string message;
};

// Runs the invocation and turns the finished process into its message.
// Runner failures pass through unchanged.
std::string run_git_invocation(const GitExecutor& executor, GitInvocation invocation);

// Throws the validation error "Não foi possível {label}: {detail}" unless git
// exited with 0. An absent exit code is a failure too.
void git_failure_message(const CommandOutput& output, std::string_view label);

// The message of a successful run: masked stdout, else masked stderr (where
// git writes its notices), else "Operação concluída com sucesso.".
std::string git_operation_message(CommandOutput output, std::string_view label);

std::vector<std::string> git_args_vec(std::initializer_list<std::string_view> args);

// Whether the runners make every pathspec of `args` a literal path. Not for
// `stash`: it takes no path from the user here, and `stash push
// --include-untracked` clears the saved untracked files through the pathspec
// ":/", which as a literal path would leave them in the working tree.
bool git_args_use_literal_pathspecs(const std::vector<std::string>& args);

}  // namespace qv

template <>
struct qv::json::Codec<qv::GitOperationResult> : qv::json::Declared<qv::GitOperationResult> {};
QV_JSON_DECLARED(qv::GitOperationResult)

template <>
struct qv::json::Codec<qv::GitRemote> : qv::json::Declared<qv::GitRemote> {};
QV_JSON_DECLARED(qv::GitRemote)

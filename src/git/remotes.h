// A repository's remotes and the commits that travel to and from them: adding,
// re-pointing and removing a remote, fetch with pruning, fast-forward-only
// pull, push in three fixed shapes, and sync (pull, look again, push). Every
// operation starts from the repository target the frame opened and locates
// the repository itself; every name from the user is checked before it
// reaches git, so none can be read as an option.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/app_error.h"
#include "git/detection.h"
#include "git/target.h"

namespace qv {

// The trimmed URL. Refuses ("URL do remote inválida.") an empty or longer
// than 2048-byte URL, one starting with "-" or holding NUL or a line break;
// refuses a URL that carries a credential ("Não coloque usuário, token ou
// senha na URL do remote.", with a suggestion): any user information in an
// http(s) URL, a password in that of any other scheme.
std::string validate_git_remote_url(std::string_view url);

// The trimmed name, after the length and character checks ("Nome de branch
// inválido.") and git's own `check-ref-format --branch`.
std::string validate_git_branch_name(const GitExecutor& repository, std::string_view name);

GitOperationResult set_git_remote(const GitContext& git, const Place& repository_target, std::string_view name,
                                  std::string_view url);
GitOperationResult remove_git_remote(const GitContext& git, const Place& repository_target,
                                     std::string_view name);

GitOperationResult fetch_git_remote(const GitContext& git, const Place& repository_target,
                                    const std::optional<std::string>& remote);
GitOperationResult pull_git_changes(const GitContext& git, const Place& repository_target,
                                    const std::optional<std::string>& remote,
                                    const std::optional<std::string>& upstream_branch);

struct GitPushRequest {
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::optional<std::string> upstream_branch;
  bool set_upstream = false;
};

// A plain push, a first push that sets the upstream, or HEAD pushed to a
// named remote branch; any other combination is refused before git runs.
GitOperationResult push_git_commits(const GitContext& git, const Place& repository_target,
                                    const GitPushRequest& request);

// Pulls (when the confirmed state has an upstream), reads HEAD, re-checks the
// confirmed state with that HEAD, and only then pushes.
GitOperationResult sync_git_branch(const GitContext& git, const Place& repository_target,
                                   const std::string& remote, const std::string& branch,
                                   const std::optional<std::string>& upstream_branch, bool set_upstream,
                                   const GitMutationExpectation& expectation);

}  // namespace qv

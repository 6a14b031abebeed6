// Facts a status refresh shows beside git's status: the remotes with their
// identity digests, the configured identity and the git version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/executor.h"

namespace qv {

// The entries of `git remote -v` output, one per name in byte order of the
// names; the first line of a name (git lists fetch before push) wins.
std::vector<GitRemote> parse_git_remotes(std::string_view text);

// SHA-256 of name, NUL, URL as 64 lower-case hex digits. The UI confirms a
// remote by this digest, so a changed URL (or token) changes it.
std::string git_remote_identity(std::string_view name, std::string_view url);

// `git config --get key`: none when unset (exit 1) or blank.
std::optional<std::string> read_git_config_value(const GitExecutor& executor, std::string_view key);

// The value a finished `git config --get` printed, read as above: none for
// exit 1 or a blank value; any other non-zero exit throws the failure message
// of "consultar a configuração Git".
std::optional<std::string> git_config_value(const CommandOutput& output);

// The trimmed output of `git --version` (possibly empty).
std::string read_git_version(const GitExecutor& executor);

}  // namespace qv

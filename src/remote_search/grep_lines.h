// The shell lines of the remote grep engines. Every value from the UI (folder,
// query, glob) enters them as one shell_quote word, so none can run anything
// or be taken for an option; the query always follows "-e" or "--".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "workspace_search/records.h"

namespace qv {

// rg with JSON output, found by the rg probe fragment; exits 126 when the
// folder cannot be entered and 127 (with "quorvalent: rg not found" on
// standard error) when no rg is found.
std::string build_remote_rg_command(std::string_view root, std::string_view query,
                                    const WorkspaceSearchOptions& options);
// git grep over the tracked files below the folder; each name in its output
// ends with a NUL.
std::string build_remote_git_grep_command(std::string_view root, std::string_view query,
                                          const WorkspaceSearchOptions& options);
// Recursive grep skipping the usual generated folders; each name in its
// output ends with a NUL.
std::string build_remote_find_grep_command(std::string_view root, std::string_view query,
                                           const WorkspaceSearchOptions& options);

// Whether the query holds an upper-case letter (Unicode property), which
// turns smart case into a case-sensitive search.
bool query_has_uppercase(std::string_view query);

// maxResults with 0 counted as 1 and capped at 100000.
std::uint64_t remote_result_limit(const WorkspaceSearchOptions& options);

}  // namespace qv

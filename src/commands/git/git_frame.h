// The one frame every git command runs in. It binds the call to a trusted
// workspace (an SSH target only to the calling window's session), runs the
// body while watching the workspace's trust lease, and checks the lease again
// once the body is done: a revocation at any point answers
// workspace_untrusted, whatever git did.
//
// A change additionally runs alone in the whole application (the write side
// of the GitMutationLock handle, taken after the trust resolution), is
// refused while an agent turn works in the workspace, works on the folder the
// trust resolution settled rather than the one the UI sent, and re-checks the
// state the user confirmed before its body starts.
//
// Revocation stops the body where it waits: every git process and SFTP
// request it starts watches the lease's token (GitContext::cancel), and a
// stopped git process is given the chance to remove its lock files. The lock
// is released only after every process of the body has ended.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "git/detection.h"
#include "git/target.h"
#include "json/json_fwd.h"

namespace qv {

class CommandContext;

// What a git body works with.
struct GitCall {
  GitContext git;
  // Reads: the target as sent, an SSH target bound to the calling window.
  // Changes: that target rebuilt on the trusted folder and opened (re-rooted
  // at its repository over SSH). An SSH target runs on the session of the
  // calling window that the trust resolution settled on
  // (GitContext::ssh_session).
  Place target;
  // The folder the trust resolution settled; no repository may start above it.
  std::string workspace_folder;
  // Changes with a confirmed state: the repository found once and checked
  // against that state, for the body to work in. Null otherwise.
  std::shared_ptr<const GitExecutor> repository;
};

using GitBody = std::function<Json(const GitCall& call)>;

// The read form.
Json run_git_read(CommandContext& context, const Place& target, const GitBody& body);

// The change form for commands that carry the confirmed state: without one
// the call is refused before anything else.
Json run_confirmed_git_change(CommandContext& context, const Place& target,
                              const std::optional<GitMutationExpectation>& expected, const GitBody& body);

// The change form proper; without an expectation (repository
// initialisation) the re-check is skipped.
Json run_git_change(CommandContext& context, const Place& target, const GitMutationExpectation* expected,
                    const GitBody& body);

}  // namespace qv

// What a revision text names, and whether the repository may take a merge,
// rebase or cherry-pick now: a clean working tree and no operation already in
// progress. The integration names the commit by its resolved id, never by the
// user's text, and only while that text still resolves to the id the user
// confirmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/detection.h"
#include "git/records.h"
#include "git/target.h"

namespace qv {

// The commit `revision` names ("^{commit}" peels tags; trees and blobs fail),
// with its parents and masked subject. The text is refused ("Referência Git
// inválida.") unless 1 to 256 bytes, not starting with "-", without control
// characters; it is passed on untrimmed behind "--end-of-options".
GitRevision resolve_git_revision(const GitExecutor& repository, const std::string& revision);

// The text checks of resolve_git_revision, and its two git calls: the
// commit id of a text, and the parents and subject of an id.
bool is_git_revision_text(std::string_view revision);
std::vector<std::string> git_revision_id_args(std::string_view revision);
std::vector<std::string> git_revision_details_args(std::string_view hash);
// The revision once git has printed the details of its commit `hash` (the
// standard output of the details call, which exited with 0).
GitRevision git_revision_from_details(const std::string& revision, std::string hash, std::string_view details);

GitRevision preview_git_revision(const GitContext& git, const Place& target, std::string_view workspace_folder,
                                 const std::string& revision);

// Refuses a working tree with any change or untracked file (ignored files do
// not count; a status cut at the read limit counts as dirty), then an
// operation in progress.
void check_integration_preconditions(const GitExecutor& repository);

GitOperationResult integrate_git_revision(const GitContext& git, const Place& repository_target,
                                          GitIntegrationKind kind, const std::string& revision,
                                          std::string_view expected_hash, std::optional<std::uint32_t> mainline);

}  // namespace qv

// Stops what already runs in workspaces whose leases a trust change has just
// revoked, instead of waiting for each feature's next trust check.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_trust/revocation.h"

namespace qv {

class App;
class DevProcessRevocation;
struct AppState;

// Runs the trust store's teardown stages over `workspace_ids` (in the given
// order), each in its position: a stage for every workspace runs over all of
// them before the next stage; adjacent stages that run workspace by workspace
// run all of theirs for one workspace before the next. A step that fails does
// not stop the others: every stage runs for every id, and afterwards an
// AppError of kind internal names what could not be stopped, by kind, in
// order of first failure.
void revoke_workspace_trust_teardown(App& app, AppState& state, const std::vector<std::string>& workspace_ids);

// The supervised processes still registered for a revoked workspace, once its
// debug sessions, runs and language servers have had their turn.
RevocationStage dev_process_revocation_stage(std::weak_ptr<DevProcessRevocation> owner);

// Stops the supervised processes a stage's owner handed back (a test or task
// run's), each failure counted under `what`; nothing when the supervisor is
// gone.
void stop_revoked_processes(RevocationRun& run, std::string_view what, const std::string& workspace_id,
                            const std::weak_ptr<DevProcessRevocation>& owner,
                            const std::vector<std::string>& process_ids);

// A stage whose owner hands back the supervised processes of what it stopped
// (`take(owner, workspace_id)`), which are then stopped through `processes`;
// every failure counts under `what`.
template <class Owner, class Take>
RevocationStage process_handing_revocation_stage(int position, std::string_view what, std::weak_ptr<Owner> owner,
                                                 std::weak_ptr<DevProcessRevocation> processes, Take take) {
  return owned_revocation_stage(
      position, RevocationScope::EachWorkspaceInTurn, std::move(owner),
      [what, processes = std::move(processes), take = std::move(take)](Owner& live, RevocationRun& run,
                                                                       const std::string& id) {
        std::vector<std::string> running;
        run.attempt(what, id, [&] { running = take(live, id); });
        stop_revoked_processes(run, what, id, processes, running);
      });
}

}  // namespace qv

// Stops what already runs in workspaces whose leases a trust change has just
// revoked, instead of waiting for each feature's next trust check.
#pragma once

#include <string>
#include <vector>

namespace qv {

class App;
struct AppState;

// Three phases over `workspace_ids` (in the given order): the local terminals
// of every id; then the SSH terminal channels of every id, each announced to
// all windows with "ssh://channelClosed"; then, id by id, its debug sessions,
// test operations, task runs, language servers, remaining supervised
// processes, pending agent approvals (declined) and running agent turns
// (interrupted). A step that fails does not stop the others: every step runs
// for every id, and afterwards an AppError of kind internal names what could
// not be stopped. Failed turn interrupts and event deliveries are ignored.
void revoke_workspace_trust_teardown(App& app, AppState& state, const std::vector<std::string>& workspace_ids);

}  // namespace qv

#include "commands/workspace_trust/workspace_trust_commands.h"

#include "commands/workspace_trust/teardown.h"
#include "commands/workspace_trust/trust_state.h"
#include "errors/error_mapping.h"
#include "json/json.h"
#include "place/handle.h"
#include "place/wire.h"
#include "shell/app.h"
#include "state/app_state.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

// Grant and restricted opening: the decision is stored (revoking what it
// covers) before the teardown, so a failing teardown leaves it in force.
Json change_decision(CommandContext& context, const json::CommandArgs& args, WorkspaceTrustDecision decision) {
  const auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
  AppState& state = context.state();
  WorkspaceTrustStore& store = require_trust_store(state);
  const WorkspaceIdentity identity = resolve_place_identity(store, descriptor);
  TrustDecisionChange change = record_workspace_trust_decision(store, identity, decision);
  revoke_workspace_trust_teardown(context.app(), state, change.revoked_workspace_ids);
  return json::encode(change.status);
}

}  // namespace

void register_workspace_trust_commands(CommandTable& table) {
  table.add("workspace_trust_status", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              const auto descriptor = args.get<WorkspaceDescriptorForm>("descriptor").place;
              WorkspaceTrustStore& store = require_trust_store(context.state());
              ensure_workspace_trust_writable(store);
              const WorkspaceIdentity identity = resolve_place_identity(store, descriptor);
              return json::encode(get_workspace_trust_status(store, identity));
            });

  table.add("workspace_trust_list", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) -> Json {
    return json::encode(list_workspace_trust_decisions(require_trust_store(context.state())));
  });

  table.add("workspace_trust_grant", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              return change_decision(context, args, WorkspaceTrustDecision::Trusted);
            });

  table.add("workspace_trust_open_restricted", CommandMode::Async,
            [](CommandContext& context, const json::CommandArgs& args) -> Json {
              return change_decision(context, args, WorkspaceTrustDecision::Restricted);
            });

  table.add(
      "workspace_trust_revoke", CommandMode::Async, [](CommandContext& context, const json::CommandArgs& args) -> Json {
        const auto workspace_id = args.get<std::string>("workspaceId");
        AppState& state = context.state();
        const TrustDecisionRemoval removal = remove_workspace_trust_decision(require_trust_store(state), workspace_id);
        if (!removal.removed) return Json(false);
        revoke_workspace_trust_teardown(context.app(), state, removal.revoked_workspace_ids);
        return Json(true);
      });
}

}  // namespace qv

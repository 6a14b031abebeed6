#include "browser/engine.h"
#include "codex/codex_manager.h"
#include "codex/connection_hooks.h"
#include "codex/conversations.h"
#include "codex/runtime_update/probe.h"
#include "codex/runtime_update/registry.h"
#include "codex/tools/approvals.h"
#include "codex/tools/dispatcher.h"
#include "commands/codex/codex_commands.h"
#include "profiles/profile_store.h"
#include "shell/app.h"
#include "shell/agent_tool_sources.h"
#include "shell/area.h"
#include "state/app_state.h"
#include "workspace_trust/store.h"
#include "storage/store_notices.h"

namespace qv {
namespace {

constexpr std::string_view kCodexWaits[] = {
    kCodexRequestWait.name,
    kCodexVersionProbeWait.name,
    kCodexRevertGitWait.name,
    kCodexToolApprovalWait.name,
    kCodexRegistryConnectWait.name,
    kCodexRegistryRequestWait.name,
    kCodexSchemaGenerationWait.name,
    kCodexLiveProbeWait.name,
};

void add_codex_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(agent_revocation_stage(state.get<CodexManager>()));
}

}  // namespace

RevocationStage agent_revocation_stage(std::weak_ptr<AgentRevocation> owner) {
  RevocationStage stage = owned_revocation_stage(
      800, RevocationScope::EachWorkspaceInTurn, owner,
      [](AgentRevocation& agent, RevocationRun& run, const std::string& id) {
        run.attempt("aprovações do Codex", id, [&] { agent.resolve_codex_approvals(run.app(), id); });
        std::vector<AgentTurnRef> turns;
        run.attempt("turnos do Codex", id, [&] { turns = agent.take_workspace_turns(id); });
        for (const AgentTurnRef& turn : turns) {
          try {
            agent.interrupt_codex_turn(run.app(), turn);
          } catch (...) {
            // The turn is already out of the table; its trust checks fail.
          }
        }
      });
  stage.before_group = [owner = std::move(owner)](RevocationRun& run) {
    App& app = run.app();
    if (!owner.expired() && app.state && app.state->get<CodexManager>()) codex_manager_of(app);
  };
  return stage;
}

namespace {

void build_codex(StateBuild& build) {
  const AppState& state = build.state;
  build.state.set<CodexManager>(
      create_codex_manager(build.data_dir, {state.get<ProfileStore>(), state.get<WorkspaceTrustStore>()},
                           state.get<StoreNotices>()));
  build.state.set<CodexS3Endpoint>(std::make_shared<CodexS3Endpoint>());
}

constexpr StateStep kCodexStateSteps[] = {
    {280, build_codex},
};

// The agent is offered the areas' tools and its calls go through the
// dispatcher; its browser tools drive this application's browser, and its
// conversations reach their connections through the areas' hooks.
void install_agent_at_start(App& app, const SetupOptions&) {
  const std::shared_ptr<CodexManager> codex = app.state ? app.state->get<CodexManager>() : nullptr;
  if (!codex) return;
  const auto engine = std::weak_ptr<browser::BrowserEngine>(app.state->get<browser::BrowserEngine>());
  const AgentToolSources sources{*app.state, [engine] { return engine.lock(); }};
  codex->set_agent_tools(std::make_shared<const AgentTools>(gather_agent_tools(app.commands(), sources)));
  auto hooks = std::make_shared<CodexConnectionHooks>();
  for (const ConversationHookSource add : app.commands().conversation_hook_sources()) add(sources, *hooks);
  codex->set_connection_hooks(std::move(hooks));
  install_codex_tool_dispatcher(codex);
}

}  // namespace

const AreaDescriptor& codex_area() {
  static constexpr AreaDescriptor area{
      .name = "codex",
      .position = 130,
      .register_commands = register_codex_commands,
      .waits = kCodexWaits,
      .state_steps = kCodexStateSteps,
      .add_revocation_stages = add_codex_revocation_stages,
      .at_start = install_agent_at_start,
  };
  return area;
}

}  // namespace qv

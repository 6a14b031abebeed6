#include "commands/lsp/lsp_commands.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "process_supervisor/registry.h"
#include "shell/area.h"
#include "state/app_state.h"

namespace qv {
namespace {

constexpr std::string_view kLspWaits[] = {
    kLspReadyWait.name,
    kLspStderrSettleWait.name,
    kLspProbeWait.name,
    kPhpLintWait.name,
    kPhpLintExitWait.name,
};

void add_lsp_revocation_stages(AppState& state, RevocationStages& stages) {
  stages.add(language_server_revocation_stage(state.get<LspManager>()));
}

}  // namespace

RevocationStage language_server_revocation_stage(std::weak_ptr<LanguageServerRevocation> owner) {
  return owned_revocation_stage(
      600, RevocationScope::EachWorkspaceInTurn, std::move(owner),
      [](LanguageServerRevocation& live, RevocationRun& run, const std::string& id) {
        run.attempt("servidores de linguagem", id, [&] { live.stop_workspace_language_servers(id); });
      });
}

namespace {

void build_language_servers(StateBuild& build) {
  build.state.set<LspManager>(create_lsp_manager(build.state.get<DevProcessRegistry>()));
}

constexpr StateStep kLspStateSteps[] = {
    {150, build_language_servers},
};

}  // namespace

const AreaDescriptor& lsp_area() {
  static constexpr AreaDescriptor area{
      .name = "lsp",
      .position = 110,
      .register_commands = register_lsp_commands,
      .waits = kLspWaits,
      .state_steps = kLspStateSteps,
      .add_revocation_stages = add_lsp_revocation_stages,
  };
  return area;
}

}  // namespace qv

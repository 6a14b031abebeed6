#include "commands/performance/performance_commands.h"

#include "json/json.h"
#include "performance/performance.h"
#include "performance/performance_json.h"
#include "shell/app.h"
#include "state/app_state.h"

namespace qv {

void register_performance_commands(CommandTable& table) {
  table.add("ssh_performance_snapshot", CommandMode::Sync,
            [](CommandContext& context, const json::CommandArgs&) {
              return json::encode(context.state().get<PerformanceRecorder>()->snapshot());
            });
  table.add("ssh_performance_reset", CommandMode::Sync, [](CommandContext& context, const json::CommandArgs&) {
    context.state().get<PerformanceRecorder>()->reset();
    return Json(nullptr);
  });
}

}  // namespace qv

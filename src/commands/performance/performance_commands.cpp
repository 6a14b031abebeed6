#include "commands/performance/performance_commands.h"

#include "json/json.h"
#include "performance/performance.h"

namespace qv {

void register_performance_commands(CommandTable& table) {
  table.add("ssh_performance_snapshot", CommandMode::Sync,
            [](CommandContext&, const json::CommandArgs&) { return json::encode(snapshot_performance_spans()); });
  table.add("ssh_performance_reset", CommandMode::Sync, [](CommandContext&, const json::CommandArgs&) {
    reset_performance_spans();
    return Json(nullptr);
  });
}

}  // namespace qv

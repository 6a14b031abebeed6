#include "backup/crypto.h"
#include "backup/import.h"
#include "commands/report/report_commands.h"
#include "report/resources.h"
#include "report/submission.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kReportWaits[] = {
    kBackupImportLifetime.name,
    kBugReportConnectLimit.name,
    kBugReportRequestLimit.name,
    kCpuSampleMinInterval.name,
};


void build_backup_imports(StateBuild& build) {
  build.state.set<PendingBackupImports>(std::make_shared<PendingBackupImports>());
}

void build_backup_key_area(StateBuild& build) {
  build.state.set<BackupKeyArea>(std::make_shared<BackupKeyArea>());
}

void build_cpu_samples(StateBuild& build) {
  build.state.set<CpuSampleStore>(std::make_shared<CpuSampleStore>());
}

constexpr StateStep kReportStateSteps[] = {
    {290, build_backup_imports},
    {300, build_backup_key_area},
    {310, build_cpu_samples},
};

}  // namespace

const AreaDescriptor& report_area() {
  static constexpr AreaDescriptor area{
      .name = "report",
      .position = 290,
      .register_commands = register_report_commands,
      .waits = kReportWaits,
      .state_steps = kReportStateSteps,
  };
  return area;
}

}  // namespace qv

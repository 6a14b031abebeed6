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

}  // namespace

const AreaDescriptor& report_area() {
  static constexpr AreaDescriptor area{
      .name = "report",
      .position = 290,
      .register_commands = register_report_commands,
      .waits = kReportWaits,
  };
  return area;
}

}  // namespace qv

#include "commands/s3/s3_commands.h"
#include "s3/browser.h"
#include "s3/client.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kS3Waits[] = {
    kS3HealthProbeWait.name,
    kS3ConnectWait.name,
    kS3StallWait.name,
    kS3RetryPause.name,
};

}  // namespace

const AreaDescriptor& s3_area() {
  static constexpr AreaDescriptor area{
      .name = "s3",
      .position = 250,
      .register_commands = register_s3_commands,
      .waits = kS3Waits,
  };
  return area;
}

}  // namespace qv

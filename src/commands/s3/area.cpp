#include "codex/codex_manager.h"
#include "commands/s3/s3_commands.h"
#include "s3/agent_tools.h"
#include "s3/browser.h"
#include "s3/client.h"
#include "shell/agent_tool_sources.h"
#include "shell/area.h"

namespace qv {
namespace {

constexpr std::string_view kS3Waits[] = {
    kS3HealthProbeWait.name,
    kS3ConnectWait.name,
    kS3StallWait.name,
    kS3RetryPause.name,
};

void add_s3_agent_tools(const AgentToolSources& sources, AgentToolList& list) {
  const AppState& state = sources.state;
  const auto test_endpoint = [endpoint = state.get<CodexS3Endpoint>()]() -> std::shared_ptr<const S3TestEndpoint> {
    return endpoint ? endpoint->get() : nullptr;
  };
  list.add(400, s3_agent_tools({state.get<ProfileStore>(), test_endpoint}));
}

}  // namespace

const AreaDescriptor& s3_area() {
  static constexpr AreaDescriptor area{
      .name = "s3",
      .position = 250,
      .register_commands = register_s3_commands,
      .waits = kS3Waits,
      .add_agent_tools = add_s3_agent_tools,
  };
  return area;
}

}  // namespace qv

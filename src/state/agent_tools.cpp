#include "state/agent_tools.h"

#include <utility>

#include "apiclient/agent_tools.h"
#include "browser/agent_tools.h"
#include "database/agent_tools.h"
#include "local/agent_tools.h"
#include "remote_files/agent_tools.h"
#include "s3/agent_tools.h"

namespace qv {

AgentTools workbench_agent_tools(const CodexManager::Handles& handles,
                                 std::function<std::shared_ptr<browser::BrowserEngine>()> browser) {
  AgentTools tools;
  const auto add = [&tools](AgentTools more) {
    for (AgentTool& tool : more) tools.push_back(std::move(tool));
  };
  add(connection_agent_tools({handles.profiles, handles.ssh_sessions, handles.databases}));
  add(local_agent_tools(handles.local_workspaces));
  add(remote_agent_tools({handles.profiles, handles.ssh_sessions, handles.remote_saves}));
  add(s3_agent_tools({handles.profiles, [endpoint = handles.s3_endpoint]() -> std::shared_ptr<const S3TestEndpoint> {
                        return endpoint ? endpoint->get() : nullptr;
                      }}));
  add(database_agent_tools(handles.databases));
  add(api_agent_tools({handles.api_store, handles.api_client_cache}));
  if (browser) add(browser_agent_tools(std::move(browser)));
  return tools;
}

}  // namespace qv

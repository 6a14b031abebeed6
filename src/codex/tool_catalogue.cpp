#include "codex/tool_catalogue.h"

#include <string>
#include <utility>

#include "agent_tools/sorted_json.h"

namespace qv {

Json build_codex_tool_catalogue(const AgentTools& tools) {
  Json listed = Json::array();
  for (const AgentTool& tool : tools) {
    // A family only answers names the agent was never told of.
    if (tool.family) continue;
    Json entry = Json::object();
    entry["type"] = "function";
    entry["name"] = std::string(tool.name);
    entry["description"] = std::string(tool.description);
    entry["inputSchema"] = tool.schema ? tool.schema() : tool_object_schema({}, {});
    listed.push_back(std::move(entry));
  }
  Json space = Json::object();
  space["type"] = "namespace";
  space["name"] = "quorvalent";
  space["description"] =
      "Acesso seguro e auditável às conexões SSH/SFTP, buckets S3, bancos de dados e ao cliente de API "
      "configurados no Quorvalent.";
  space["tools"] = std::move(listed);
  return sorted_json_members(Json::array({std::move(space)}));
}

}  // namespace qv

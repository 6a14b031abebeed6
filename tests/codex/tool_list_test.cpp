// The agent is told of the tools in one order, whatever order the build links
// the areas that declare them in: each area places its lists by position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_tools/agent_tool.h"
#include "workbench_tools.h"

namespace qv {
namespace {

TEST(AgentToolOrder, TheAreasListsStandInTheCatalogueOrder) {
  const std::vector<std::string> expected = {
      "list_connections",      "local_list_roots",      "local_list",           "local_read_text",
      "local_write_text",      "remote_list",           "remote_read_text",     "remote_write_text",
      "remote_delete_path",    "remote_exec",           "bucket_list",          "bucket_read_text",
      "bucket_write_text",     "bucket_delete_object",  "database_list_databases", "database_list_schemas",
      "database_list_tables",  "database_list_columns", "database_query",       "api_list_collections",
      "api_get_request",       "api_create_request",    "api_update_request",   "api_delete_request",
      "api_send_request"};
  const AgentTools tools = offered_agent_tools();
  ASSERT_GT(tools.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(tools[i].name, expected[i]) << "at " << i;
  for (std::size_t i = expected.size(); i < tools.size(); ++i) {
    EXPECT_TRUE(tools[i].name.starts_with("browser_")) << tools[i].name << " after the API client's tools";
  }
}

TEST(AgentToolOrder, ListsOfOnePositionKeepTheOrderTheyWereAddedIn) {
  const auto named = [](std::initializer_list<const char*> names) {
    AgentTools tools;
    for (const char* name : names) tools.push_back(AgentTool{.name = name});
    return tools;
  };
  AgentToolList list;
  list.add(300, named({"c"}));
  list.add(100, named({"a1", "a2"}));
  list.add(300, named({"d"}));
  list.add(200, named({"b"}));
  std::vector<std::string> order;
  for (const AgentTool& tool : std::move(list).take()) order.emplace_back(tool.name);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b", "c", "d"}));
}

}  // namespace
}  // namespace qv

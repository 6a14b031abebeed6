// The helpers the agent's tools share: argument reading, the new local
// file's target, the JSON forms, the approval preview and the browser tools'
// checks and picks.
#include "agent_tools/agent_tool.h"
#include "apiclient/agent_tools.h"
#include "browser/agent_tools.h"
#include "database/agent_tools.h"
#include "local/agent_tools.h"
#include "remote_files/agent_tools.h"

#include <gtest/gtest.h>

#include <functional>

#include "errors/app_error.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"

namespace qv {
namespace {

AppError error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return AppError(AppErrorKind::Internal, "");
}

TEST(CodexToolHelpers, RequiredTextArguments) {
  EXPECT_EQ(require_tool_string_argument(json::parse(R"({"path":""})"), "path"), "");
  EXPECT_EQ(require_tool_string_argument(json::parse(R"({"path":"/a"})"), "path"), "/a");
  for (const char* arguments : {R"(["path"])", R"({"path":42})", R"({"path":null})", R"({})", "null"}) {
    const AppError error = error_of([&] { (void)require_tool_string_argument(json::parse(arguments), "path"); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << arguments;
    EXPECT_EQ(error.message, "A ferramenta exige o campo path.") << arguments;
    EXPECT_FALSE(error.suggestion);
  }
}

TEST(CodexToolHelpers, NewLocalFileTargets) {
  EXPECT_EQ(local_write_target_parts("/home/u/a.txt"), (std::pair<std::string, std::string>{"/home/u", "a.txt"}));
  EXPECT_EQ(local_write_target_parts("/a.txt"), (std::pair<std::string, std::string>{"/", "a.txt"}));
  const struct {
    std::string path;
    std::string message;
  } refused[] = {{"/", "O arquivo local não possui uma pasta de destino válida."},
                 {"a.txt", "O arquivo local não possui uma pasta de destino válida."},
                 {"/home/..", "O arquivo local não possui um nome válido."},
                 {"/home/\xff", "O arquivo local não possui um nome válido."}};
  for (const auto& c : refused) {
    EXPECT_EQ(error_of([&] { (void)local_write_target_parts(c.path); }).message, c.message) << c.path;
  }
}

TEST(CodexToolHelpers, JsonForms) {
  EXPECT_EQ(json::write_compact(file_stat_to_json({12, std::nullopt, "h"})),
            R"({"size":12,"modifiedAt":null,"contentHash":"h"})");
  EXPECT_EQ(environment_tag_to_json(std::nullopt), Json(nullptr));
  const std::pair<Environment, const char*> tags[] = {{Environment::Development, "development"},
                                                      {Environment::Staging, "staging"},
                                                      {Environment::Production, "production"},
                                                      {Environment::Local, "local"},
                                                      {Environment::Test, "test"},
                                                      {Environment::Other, "other"}};
  for (const auto& [tag, text] : tags) EXPECT_EQ(environment_tag_to_json(tag), Json(text));

  SftpDirEntry entry;
  entry.name = "a";
  entry.path = "/a";
  const Json entries = remote_entries_to_json({entry, entry});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], json::Codec<SftpDirEntry>::encode(entry));
  DbColumn column;
  column.name = "id";
  column.data_type = "int";
  EXPECT_EQ(columns_to_json({column})[0], json::Codec<DbColumn>::encode(column));

  ApiRequest first;
  first.id = "r1";
  first.name = "primeiro";
  ApiRequest second = first;
  second.name = "segundo";
  EXPECT_EQ(find_api_request_by_id({first, second}, "r1")->name, "primeiro");
  EXPECT_FALSE(find_api_request_by_id({first}, "R1"));
}

TEST(CodexToolHelpers, ApprovalPreviewSortsAndDropsTheRequestId) {
  EXPECT_EQ(approval_arguments_preview(json::parse(R"({"requestId":"x","name":"n","method":"GET"})")),
            "{\n  \"method\": \"GET\",\n  \"name\": \"n\"\n}");
  EXPECT_EQ(approval_arguments_preview(json::parse(R"([{"b":1,"a":2}])")),
            "[\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]");
}

TEST(CodexToolHelpers, BrowserControlAndNodeIds) {
  AgentToolScope policy;
  policy.owner_label = "main";
  policy.browser_session_id = "b-1";
  const AppError off = error_of([&] { (void)check_browser_control_allowed(policy); });
  EXPECT_EQ(off.kind, AppErrorKind::PermissionDenied);
  EXPECT_EQ(off.message,
            "Permissão negada ao acessar \"O controle do navegador não está autorizado nesta conversa.\".");
  policy.browser_control = true;
  EXPECT_EQ(check_browser_control_allowed(policy), (std::pair<std::string, std::string>{"main", "b-1"}));
  policy.browser_session_id = "";
  EXPECT_EQ(error_of([&] { (void)check_browser_control_allowed(policy); }).message,
            "\"sessão de navegador vinculada\" não foi encontrado.");

  const Json zero = 0;
  const Json largest = json::parse("18446744073709551615");
  EXPECT_EQ(require_backend_dom_node_id(&zero), 0u);
  EXPECT_EQ(require_backend_dom_node_id(&largest), 18446744073709551615u);
  for (const char* text : {"-1", "3.0", "\"12\"", "null", "1e2"}) {
    const Json value = json::parse(text);
    EXPECT_EQ(error_of([&] { (void)require_backend_dom_node_id(&value); }).message,
              "Informe backendDomNodeId retornado por browser_inspect.")
        << text;
  }
  EXPECT_EQ(error_of([&] { (void)require_backend_dom_node_id(nullptr); }).kind, AppErrorKind::Validation);
}

TEST(CodexToolHelpers, RecentProblemsNewestFirst) {
  std::vector<browser::BrowserConsoleEntry> console;
  for (int i = 0; i < 60; ++i) {
    browser::BrowserConsoleEntry entry;
    entry.id = std::to_string(i);
    entry.level = i % 3 == 0 ? "warning" : i % 3 == 1 ? "error" : "Error";
    console.push_back(entry);
  }
  const auto problems = recent_console_problems(console, 30);
  ASSERT_EQ(problems.size(), 30u);
  EXPECT_EQ(problems.front().id, "58");
  EXPECT_EQ(problems[1].id, "57");
  EXPECT_EQ(recent_console_problems(console, 50).size(), 40u);

  std::vector<browser::BrowserNetworkEntry> network(4);
  network[0].status = 399;
  network[1].status = 400;
  network[2].failed = true;
  network[3].status = 500;
  for (std::size_t i = 0; i < network.size(); ++i) network[i].request_id = std::to_string(i);
  const auto failed = recent_failed_requests(network, 50);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].request_id, "3");
  EXPECT_EQ(failed[2].request_id, "1");
  EXPECT_EQ(recent_failed_requests(network, 1).size(), 1u);
}

}  // namespace
}  // namespace qv

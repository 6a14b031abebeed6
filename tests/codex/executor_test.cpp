// The tool records' frame: the owner check before anything else, exact
// tool names, and the limits that keep answers small (list and text cuts,
// the write size), each at its boundary.
#include "workbench_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "errors/app_error.h"
#include "json/json.h"
#include "json/parse.h"
#include "local/agent_tools.h"
#include "local/local_registry.h"
#include "support/app_errors.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using test::error_of;

struct ExecutorFrame : ::testing::Test {
  AppState handles = state_with(create_local_registry());
  CancellationToken cancel;

  Json run(std::string_view name, const Json& arguments) { return run_codex_tool(handles, name, arguments, cancel); }
};

TEST_F(ExecutorFrame, OwnerLabelIsCheckedBeforeTheToolName) {
  // Whatever the name, listed or not, arguments without a text owner fail
  // on the owner.
  for (const char* arguments : {"null", "[]", "{}", R"({"_ownerLabel":7})", R"({"_ownerLabel":null})"}) {
    for (const char* name : {"local_list_roots", "no_such_tool", ""}) {
      const AppError error = error_of([&] { (void)run(name, json::parse(arguments)); });
      EXPECT_EQ(error.kind, AppErrorKind::Validation) << arguments << " " << name;
      EXPECT_EQ(error.message, "A ferramenta exige o campo _ownerLabel.") << arguments << " " << name;
      EXPECT_FALSE(error.suggestion);
    }
  }
  // An empty owner passes the frame's check.
  EXPECT_TRUE(run("local_list_roots", json::parse(R"({"_ownerLabel":""})")).is_object());
}

TEST_F(ExecutorFrame, NamesAreExactBytes) {
  const Json arguments = json::parse(R"({"_ownerLabel":"main"})");
  EXPECT_EQ(run("local_list_roots", arguments), json::parse(R"({"roots":[]})"));
  for (const char* name : {"Local_List_Roots", "quorvalent.local_list_roots", "quorvalent/local_list_roots",
                           " local_list_roots", "local_list_roots ", "browser_click", "remote_listx"}) {
    const AppError error = error_of([&] { (void)run(name, arguments); });
    EXPECT_EQ(error.kind, AppErrorKind::Validation) << name;
    EXPECT_EQ(error.message, std::string("Ferramenta do Quorvalent desconhecida: ") + name + ".");
  }
}

Json numbers(std::size_t count) {
  Json items = Json::array();
  for (std::size_t i = 0; i < count; ++i) items.push_back(i);
  return items;
}

TEST(ToolListCap, KeepsThreeHundredAndSaysHowManyThereWere) {
  const Json whole = cap_tool_list_result(numbers(300));
  EXPECT_EQ(whole["total"], 300);
  EXPECT_EQ(whole["entries"], numbers(300));
  EXPECT_FALSE(whole.contains("truncated"));
  EXPECT_FALSE(whole.contains("notice"));

  const Json cut = cap_tool_list_result(numbers(301));
  EXPECT_EQ(cut["total"], 301);
  EXPECT_EQ(cut["entries"], numbers(300));
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["notice"],
            "Listagem cortada em 300 de 301 itens para economizar contexto. "
            "Refine o caminho/prefixo para ver o "
            "restante.");

  EXPECT_EQ(cap_tool_list_result(json::parse(R"({"a":1})")), json::parse(R"({"a":1})"));
  EXPECT_EQ(cap_tool_list_result(Json::array())["total"], 0);
}

TEST(ToolTextCap, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t kept;
  };
  const std::string fits(kToolTextCap, 'a');
  // "é" is two bytes: one placed across the mark must go whole.
  const std::string straddling = std::string(kToolTextCap - 1, 'a') + "é" + "tail";
  const std::string euro_end = std::string(kToolTextCap - 3, 'a') + "€" + "x";  // ends exactly on the mark
  const Case cases[] = {
      {fits, kToolTextCap},
      {fits + "b", kToolTextCap},
      {straddling, kToolTextCap - 1},
      {euro_end, kToolTextCap},
  };
  for (const Case& c : cases) {
    const Json result = build_tool_text_result("path", "/w/f.txt", c.text, 60000);
    EXPECT_EQ(result["path"], "/w/f.txt");
    EXPECT_EQ(result["size"], 60000);
    EXPECT_EQ(result["content"].get<std::string>(), c.text.substr(0, c.kept));
    if (c.text.size() <= kToolTextCap) {
      EXPECT_FALSE(result.contains("truncated"));
      EXPECT_FALSE(result.contains("notice"));
    } else {
      EXPECT_EQ(result["truncated"], true);
      EXPECT_EQ(result["notice"], "Conteúdo cortado em " + std::to_string(c.kept) +
                                      " bytes de 60000 totais para economizar "
                                      "contexto. Se realmente precisar do "
                                      "restante, peça um trecho específico "
                                      "(ex.: via remote_exec com sed/grep).");
    }
  }
  EXPECT_TRUE(build_tool_text_result("key", "a/b", "", 0).contains("key"));
}

TEST(ToolWriteCap, TwoMebibytesPassAndOneByteMoreIsRefused) {
  EXPECT_NO_THROW(check_tool_write_size(kToolWriteCap));
  const AppError error = error_of([] { check_tool_write_size(kToolWriteCap + 1); });
  EXPECT_EQ(error.kind, AppErrorKind::FileTooLarge);
  EXPECT_EQ(error.message, "O arquivo tem 2.0 MB e ultrapassa o limite de 2.0 MB para edição.");
}

TEST_F(ExecutorFrame, OversizedWriteIsRefusedBeforeTheRootIsLookedAt) {
  // The folder was never authorised: the size refusal still comes first.
  const test::TempDir folder;
  Json arguments = json::parse(R"({"_ownerLabel":"main","path":"a.txt"})");
  arguments["root"] = folder.path().string();
  arguments["content"] = std::string(kToolWriteCap + 1, 'x');
  EXPECT_EQ(error_of([&] { (void)run("local_write_text", arguments); }).kind, AppErrorKind::FileTooLarge);
  arguments["content"] = std::string(kToolWriteCap, 'x');
  EXPECT_EQ(error_of([&] { (void)run("local_write_text", arguments); }).kind, AppErrorKind::PermissionDenied);
  EXPECT_FALSE(std::filesystem::exists(folder / "a.txt"));
}

TEST(ToolLocalPaths, AbsolutePathsStayAndRelativeOnesJoinTheRoot) {
  EXPECT_EQ(join_tool_local_path("/w", "/etc/x"), "/etc/x");
  EXPECT_EQ(join_tool_local_path("/w", "a/b.txt"), "/w/a/b.txt");
  EXPECT_EQ(join_tool_local_path("/w/", "a"), "/w/a");
  EXPECT_EQ(join_tool_local_path("/w", ""), "/w/");
}

}  // namespace
}  // namespace qv

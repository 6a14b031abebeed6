// The extensions inventory record built from the program's answers (bounds,
// defaults, the description cut, lenient shapes, its JSON form) and the
// paging of the MCP server listing on the scripted program.
#include "codex/extensions.h"

#include <gtest/gtest.h>

#include "codex/tool_catalogue.h"
#include "codex_fixture.h"
#include "json/write.h"
#include "workbench_tools.h"

namespace qv::test {
namespace {

// One skills or hooks entry holding `count` items built by `item`.
Json entry_of(const std::string& list, std::size_t count, const std::function<Json(std::size_t)>& item) {
  Json items = Json::array();
  for (std::size_t index = 0; index < count; ++index) items.push_back(item(index));
  Json entry = Json::object();
  entry[list] = std::move(items);
  return entry;
}

Json named_skill(std::size_t index) { return Json{{"name", "s" + std::to_string(index)}}; }
Json keyed_hook(std::size_t index) { return Json{{"key", "h" + std::to_string(index)}}; }
Json data_of(std::vector<Json> entries) {
  Json data = Json::array();
  for (Json& entry : entries) data.push_back(std::move(entry));
  return Json{{"data", std::move(data)}};
}

TEST(CodexExtensionsRecord, SkillsAndHooksAreBoundedToOneHundredInAll) {
  struct Case {
    const char* name;
    std::vector<std::size_t> entries;
    std::size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {"two entries of 60", {60, 60}, 100, true},
      {"exactly 100", {50, 50}, 100, false},
      {"101 in one entry", {101}, 100, true},
      {"a few", {3, 0, 2}, 5, false},
  };
  for (const Case& c : cases) {
    std::vector<Json> skills;
    std::vector<Json> hooks;
    for (std::size_t count : c.entries) {
      skills.push_back(entry_of("skills", count, named_skill));
      hooks.push_back(entry_of("hooks", count, keyed_hook));
    }
    const CodexExtensions built =
        build_codex_extensions({}, data_of(skills), data_of(std::vector<Json>{}), Json::object());
    EXPECT_EQ(built.skills.size(), c.kept) << c.name;
    EXPECT_EQ(built.truncated, c.truncated) << c.name;
    const CodexExtensions with_hooks = build_codex_extensions({}, Json::object(), data_of(hooks), Json::object());
    EXPECT_EQ(with_hooks.hooks.size(), c.kept) << c.name;
    EXPECT_EQ(with_hooks.truncated, c.truncated) << c.name;
  }
  // The first entry's 60, then the second's first 40.
  const CodexExtensions two = build_codex_extensions(
      {}, data_of({entry_of("skills", 60, named_skill), entry_of("skills", 60, named_skill)}), Json(), Json());
  EXPECT_EQ(two.skills[59].name, "s59");
  EXPECT_EQ(two.skills[60].name, "s0");
  EXPECT_EQ(two.skills[99].name, "s39");
}

TEST(CodexExtensionsRecord, UnusableItemsAreLeftOutAndMissingMembersTakeTheirDefaults) {
  Json skills = data_of(
      {Json{{"errors", Json::array({1, 2})},
            {"skills", Json::array({Json{{"description", "sem nome"}}, 7, Json{{"name", 3}}, Json{{"name", "a"}},
                                    Json{{"name", "b"}, {"scope", "user"}, {"enabled", false}, {"description", 5}}})}},
       Json{{"errors", "not an array"}, {"skills", "not an array"}}, Json::object(), 4});
  Json hooks = data_of({Json{{"warnings", Json::array({1})},
                             {"errors", Json::array({1, 2, 3})},
                             {"hooks", Json::array({Json{{"eventName", "x"}}, Json{{"key", "k"}},
                                                    Json{{"key", "j"},
                                                         {"eventName", "Stop"},
                                                         {"source", "user"},
                                                         {"enabled", true},
                                                         {"trustStatus", "trusted"}}})}}});
  const CodexExtensions built = build_codex_extensions({"AGENTS.md"}, skills, hooks, Json());
  ASSERT_EQ(built.skills.size(), 2u);
  EXPECT_EQ(built.skills[0].name, "a");
  EXPECT_EQ(built.skills[0].description, "");
  EXPECT_EQ(built.skills[0].scope, "repo");
  EXPECT_TRUE(built.skills[0].enabled);
  EXPECT_EQ(built.skills[1].scope, "user");
  EXPECT_FALSE(built.skills[1].enabled);
  EXPECT_EQ(built.skills[1].description, "");
  EXPECT_EQ(built.skill_error_count, 2u);
  ASSERT_EQ(built.hooks.size(), 2u);
  EXPECT_EQ(built.hooks[0].key, "k");
  EXPECT_EQ(built.hooks[0].event_name, "");
  EXPECT_EQ(built.hooks[0].source, "unknown");
  EXPECT_FALSE(built.hooks[0].enabled);
  EXPECT_EQ(built.hooks[0].trust_status, "untrusted");
  EXPECT_TRUE(built.hooks[1].enabled);
  EXPECT_EQ(built.hook_warning_count, 1u);
  EXPECT_EQ(built.hook_error_count, 3u);
  EXPECT_EQ(built.instruction_sources, std::vector<std::string>{"AGENTS.md"});
  EXPECT_FALSE(built.truncated);

  // Answers of another shape give nothing, never an error.
  const Json catalogue = build_codex_tool_catalogue(offered_agent_tools());
  for (const Json& odd : {Json(), Json::array(), Json("x"), Json{{"data", Json::object()}}, Json::object()}) {
    const CodexExtensions empty = build_codex_extensions({}, odd, odd, odd, catalogue);
    EXPECT_TRUE(empty.skills.empty() && empty.hooks.empty() && empty.mcp_servers.empty()) << odd.dump();
    EXPECT_EQ(empty.skill_error_count + empty.hook_warning_count + empty.hook_error_count, 0u);
    EXPECT_EQ(empty.built_in_tool_count, 33u);
  }
}

TEST(CodexExtensionsRecord, LongDescriptionsAreCutAtTwoHundredFortyCharacters) {
  const std::string accented = "é";
  struct Case {
    std::string given;
    std::string kept;
  };
  std::string long_accented;
  for (int i = 0; i < 241; ++i) long_accented += accented;
  std::string cut_accented;
  for (int i = 0; i < 240; ++i) cut_accented += accented;
  const Case cases[] = {
      {std::string(240, 'd'), std::string(240, 'd')},
      {std::string(241, 'd'), std::string(240, 'd') + "\u2026"},
      {long_accented, cut_accented + "\u2026"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const Json skills = data_of({Json{{"skills", Json::array({Json{{"name", "n"}, {"description", c.given}}})}}});
    EXPECT_EQ(build_codex_extensions({}, skills, Json(), Json()).skills.at(0).description, c.kept) << c.given.size();
  }
}

TEST(CodexExtensionsRecord, McpServersAreReadFromTheListing) {
  EXPECT_FALSE(read_mcp_server_entry(Json{{"authStatus", "x"}}));
  EXPECT_FALSE(read_mcp_server_entry(Json::object()));
  const auto server = read_mcp_server_entry(
      Json{{"name", "db"}, {"tools", Json{{"a", 1}, {"b", 2}, {"c", 3}}}, {"resources", Json::array({1, 2})}});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->tool_count, 3u);
  EXPECT_EQ(server->resource_count, 2u);
  EXPECT_EQ(server->auth_status, "unsupported");
  const auto templates = read_mcp_server_entry(Json{{"name", "t"},
                                                    {"tools", Json::array({1})},
                                                    {"resources", Json::array({1})},
                                                    {"resourceTemplates", Json::array({1, 2})},
                                                    {"authStatus", "oAuth"}});
  EXPECT_EQ(templates->tool_count, 0u);
  EXPECT_EQ(templates->resource_count, 3u);
  EXPECT_EQ(templates->auth_status, "oAuth");

  // 51 entries: the first 50 are read (an unusable one still takes its
  // place) and the record is cut; a listing that says it was cut is too.
  Json data = Json::array();
  data.push_back(7);
  for (int i = 1; i < 51; ++i) data.push_back(Json{{"name", "m" + std::to_string(i)}});
  const CodexExtensions many = build_codex_extensions({}, Json(), Json(), Json{{"data", data}, {"truncated", false}});
  EXPECT_EQ(many.mcp_servers.size(), 49u);
  EXPECT_EQ(many.mcp_servers.back().name, "m49");
  EXPECT_TRUE(many.truncated);
  const CodexExtensions flagged =
      build_codex_extensions({}, Json(), Json(), Json{{"data", Json::array()}, {"truncated", true}});
  EXPECT_TRUE(flagged.truncated);
}

TEST(CodexExtensionsRecord, IsWrittenWithEveryMemberInItsOrder) {
  CodexExtensions record;
  record.instruction_sources = {"/w/AGENTS.md"};
  record.skills = {CodexSkill{"s", "d", "repo", true}};
  record.hooks = {CodexHook{"k", "Stop", "user", false, "untrusted"}};
  record.mcp_servers = {CodexMcpServer{"m", "oAuth", 2, 1}};
  record.skill_error_count = 1;
  record.hook_warning_count = 2;
  record.hook_error_count = 3;
  record.built_in_tool_count = 33;
  EXPECT_EQ(json::write_compact(write_codex_extensions(record)),
            R"({"instructionSources":["/w/AGENTS.md"],"skills":[{"name":"s","description":"d","scope":"repo",)"
            R"("enabled":true}],"hooks":[{"key":"k","eventName":"Stop","source":"user","enabled":false,)"
            R"("trustStatus":"untrusted"}],"mcpServers":[{"name":"m","authStatus":"oAuth","toolCount":2,)"
            R"("resourceCount":1}],"skillErrorCount":1,"hookWarningCount":2,"hookErrorCount":3,)"
            R"("builtInToolCount":33,"truncated":false})");
}

class CodexMcpListing : public CodexFixture {
 protected:
  static Json page(int count, int first, const Json& cursor) {
    return Json{{"generate", Json{{"mcp", count}, {"first", first}, {"cursor", cursor}}}};
  }
  std::vector<Json> listing_requests() const {
    std::vector<Json> found;
    for (const Json& line : received()) {
      if (line.is_object() && line.value("method", "") == "mcpServerStatus/list") found.push_back(line["params"]);
    }
    return found;
  }
};

TEST_F(CodexMcpListing, PagesAreFollowedUpToFiftyEntriesOrFiveRequests) {
  struct Case {
    const char* name;
    Json pages;
    std::size_t requests;
    std::size_t entries;
    bool truncated;
    const char* second_cursor = "c1";
  };
  const Case cases[] = {
      {"five pages of five, each with a cursor",
       Json::array({page(5, 0, "c1"), page(5, 5, "c2"), page(5, 10, "c3"), page(5, 15, "c4"), page(5, 20, "c5"),
                    page(5, 25, "c6")}),
       5, 25, false},
      {"a page of fifty with a cursor", Json::array({page(50, 0, "more")}), 1, 50, true},
      {"ten, then the last page", Json::array({page(10, 0, "c1"), page(3, 10, nullptr)}), 2, 13, false},
      {"forty, then twenty", Json::array({page(40, 0, "c1"), page(20, 40, nullptr)}), 2, 50, true},
      {"a page without a cursor", Json::array({page(0, 0, 5)}), 1, 0, false},
      {"pages chosen by the cursor", Json::array({Json{{"generate", Json{{"mcp", 10}, {"pages", 5}}}}}), 5, 50, false,
       "p1"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(record_path());
    script(Json{{"methods", Json{{"mcpServerStatus/list", c.pages}}}});
    {
      std::lock_guard lock(manager_->process_mutex);
      manager_->process.reset();
    }
    const Json listing = list_mcp_server_status(*launch());
    EXPECT_EQ(listing["data"].size(), c.entries) << c.name;
    EXPECT_EQ(listing["truncated"], c.truncated) << c.name;
    const std::vector<Json> sent = listing_requests();
    ASSERT_EQ(sent.size(), c.requests) << c.name;
    EXPECT_EQ(json::write_compact(sent[0]), R"({"cursor":null,"detail":"toolsAndAuthOnly","limit":50})") << c.name;
    if (sent.size() > 1) EXPECT_EQ(sent[1]["cursor"], c.second_cursor) << c.name;
    if (c.entries > 0) EXPECT_EQ(listing["data"][0]["name"], "m0") << c.name;
  }
}

TEST_F(CodexMcpListing, APageWithoutADataArrayOrAFailedRequestFailsTheListing) {
  const std::pair<Json, std::string> cases[] = {
      {Json::array({Json{{"result", Json{{"data", Json::object()}}}}}), "O Codex não retornou o inventário MCP."},
      {Json::array({Json{{"result", Json::object()}}}), "O Codex não retornou o inventário MCP."},
      {Json::array({page(5, 0, "c1"), Json{{"result", nullptr}}}), "O Codex não retornou o inventário MCP."},
      {Json::array({page(5, 0, "c1"), Json{{"error", Json{{"code", -1}, {"message", "mcp caiu"}}}}}), "mcp caiu"},
  };
  for (const auto& [pages, message] : cases) {
    script(Json{{"methods", Json{{"mcpServerStatus/list", pages}}}});
    {
      std::lock_guard lock(manager_->process_mutex);
      manager_->process.reset();
    }
    const auto connection = launch();
    const AppError error = caught([&] { (void)list_mcp_server_status(*connection); });
    EXPECT_EQ(error.kind, AppErrorKind::Internal) << pages.dump();
    EXPECT_EQ(error.message, message);
    EXPECT_EQ(error.suggestion, "Tente novamente ou reinicie o Quorvalent.");
  }
}

}  // namespace
}  // namespace qv::test

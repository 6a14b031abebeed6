// The records the UI sees and the readers of the adapter's stack and
// variables responses: shapes, ids, caps and the defaults for whatever an
// adapter sends.
#include "debug_adapter/records.h"

#include <gtest/gtest.h>

#include "debug_adapter/launch.h"
#include "json/json.h"
#include "json/parse.h"
#include "json/write.h"

namespace qv {
namespace {

TEST(DebugRecords, SnapshotKeepsItsKeyOrderAndWritesAbsentValuesAsNull) {
  DebugWorkspaceSnapshot snapshot;
  snapshot.workspace_id = "w";
  DebugSessionSnapshot session;
  session.session_id = "s";
  session.workspace_id = "w";
  session.configuration_id = "c";
  session.name = "n";
  session.adapter_id = "debugpy";
  session.transport = "local";
  snapshot.sessions.push_back(session);
  snapshot.breakpoints.push_back(DebugBreakpoint{"id", "a.py", 3});
  EXPECT_EQ(json::write_compact(to_json(snapshot)),
            R"({"workspaceId":"w","configurations":[],"breakpoints":[{"id":"id","path":"a.py","line":3,)"
            R"("verified":false,"message":null}],"sessions":[{"sessionId":"s","workspaceId":"w",)"
            R"("configurationId":"c","name":"n","adapterId":"debugpy","transport":"local","status":"starting",)"
            R"("stoppedReason":null,"error":null,"activeFrameId":null,"stackFrames":[],"variables":[],)"
            R"("output":[],"outputTruncated":false}]})");
  EXPECT_EQ(json::write_compact(to_json(DebugStackFrame{7, "f", std::nullopt, 1, 2})),
            R"({"id":7,"name":"f","path":null,"line":1,"column":2})");
  EXPECT_EQ(json::write_compact(to_json(DebugVariable{"i", 5, "x", "1", std::nullopt, 0})),
            R"({"id":"i","parentReference":5,"name":"x","value":"1","typeName":null,"variablesReference":0})");
}

// Every record filled in, absent values and odd texts included, byte for
// byte as the UI receives it.
TEST(DebugRecords, EveryFormKeepsItsBytes) {
  DebugSessionSnapshot session;
  session.session_id = "s\"1";
  session.workspace_id = "w";
  session.configuration_id = "c";
  session.name = "n\xc3\xa9";
  session.adapter_id = "codelldb";
  session.transport = "ssh";
  session.status = DebugSessionStatus::Paused;
  session.stopped_reason = "breakpoint";
  session.error = "falhou\n";
  session.active_frame_id = -9;
  session.stack_frames = {DebugStackFrame{-9, "main", "/w/a.rs", 4294967295u, 2}};
  session.variables = {DebugVariable{"v", -1, "x", "{}", "i32", 9223372036854775807}};
  session.output = {DebugOutputEntry{18446744073709551615u, "stderr", "tab\t\x01"}};
  session.output_truncated = true;
  DebugWorkspaceSnapshot workspace{"w",
                                   {DebugConfigurationSummary{"id", "Run", "debugpy", "a.py", ".", true}},
                                   {DebugBreakpoint{"b", "a b.py", 0}},
                                   {session}};
  const std::string session_text =
      R"({"sessionId":"s\"1","workspaceId":"w","configurationId":"c","name":"né","adapterId":"codelldb",)"
      R"("transport":"ssh","status":"paused","stoppedReason":"breakpoint","error":"falhou\n","activeFrameId":-9,)"
      R"("stackFrames":[{"id":-9,"name":"main","path":"/w/a.rs","line":4294967295,"column":2}],)"
      R"("variables":[{"id":"v","parentReference":-1,"name":"x","value":"{}","typeName":"i32",)"
      R"("variablesReference":9223372036854775807}],)"
      R"("output":[{"sequence":18446744073709551615,"category":"stderr","text":"tab\t\u0001"}],)"
      R"("outputTruncated":true})";
  const struct {
    const char* name;
    Json value;
    std::string expected;
  } cases[] = {
      {"configuration", to_json(DebugConfigurationSummary{"id", "Run", "debugpy", "a.py", ".", false}),
       R"({"id":"id","name":"Run","adapterId":"debugpy","program":"a.py","cwd":".","stopOnEntry":false})"},
      {"output", to_json(DebugOutputEntry{0, "console", ""}), R"({"sequence":0,"category":"console","text":""})"},
      {"session", to_json(session), session_text},
      {"workspace", to_json(workspace),
       R"({"workspaceId":"w","configurations":[{"id":"id","name":"Run","adapterId":"debugpy","program":"a.py",)"
       R"("cwd":".","stopOnEntry":true}],"breakpoints":[{"id":"b","path":"a b.py","line":0,"verified":false,)"
       R"("message":null}],"sessions":[)" +
           session_text + "]}"},
      {"catalog", debug_catalog_json(),
       R"([{"id":"codelldb","name":"CodeLLDB","languages":["rust","c","cpp","swift"],"executable":"codelldb"},)"
       R"({"id":"debugpy","name":"debugpy","languages":["python"],"executable":"python"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(c.value), c.expected) << c.name;
  const std::pair<DebugSessionStatus, const char*> statuses[] = {
      {DebugSessionStatus::Starting, "starting"}, {DebugSessionStatus::Running, "running"},
      {DebugSessionStatus::Paused, "paused"},     {DebugSessionStatus::Terminated, "terminated"},
      {DebugSessionStatus::Error, "error"},
  };
  for (const auto& [status, name] : statuses) {
    session.status = status;
    EXPECT_EQ(to_json(session)["status"], name);
  }
}

TEST(DebugRecords, BreakpointIdsAreStableAndNeverShareAJoint) {
  const std::string id = breakpoint_record_id("w", "a.py", 3);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, breakpoint_record_id("w", "a.py", 3));
  EXPECT_NE(id, breakpoint_record_id("w2", "a.py", 3));
  EXPECT_NE(id, breakpoint_record_id("w", "a.py", 4));
  // With a blank as the joint these two pairs would read the same.
  EXPECT_NE(breakpoint_record_id("a b", "c", 1), breakpoint_record_id("a", "b c", 1));
  EXPECT_EQ(stable_record_id("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(DebugRecords, StackFramesAreReadWithTheirDefaultsAndCaps) {
  const struct {
    const char* element;
    std::optional<std::string> expected;  // compact record, none when skipped
  } cases[] = {
      {R"({"id":1,"name":"main","line":3,"column":4,"source":{"path":"/w/a.py"}})",
       R"({"id":1,"name":"main","path":"/w/a.py","line":3,"column":4})"},
      {R"({"id":-1})", R"({"id":-1,"name":"frame","path":null,"line":1,"column":1})"},
      {R"({"id":2,"line":0,"column":-3})", R"({"id":2,"name":"frame","path":null,"line":0,"column":1})"},
      {R"({"id":3,"line":4294967296,"name":7})", R"({"id":3,"name":"frame","path":null,"line":1,"column":1})"},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":3.0})", std::nullopt},
      {R"({"id":"1"})", std::nullopt},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"(7)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto frame = parse_dap_stack_frame(json::parse(c.element));
    ASSERT_EQ(frame.has_value(), c.expected.has_value()) << c.element;
    if (frame) {
      EXPECT_EQ(json::write_compact(to_json(*frame)), *c.expected) << c.element;
    }
  }

  const std::string long_name = std::string(511, 'n') + "\xc3\xa9";
  EXPECT_EQ(parse_dap_stack_frame(Json{{"id", 1}, {"name", long_name}})->name, std::string(511, 'n'));

  Json frames = Json::array();
  for (int i = 0; i < 250; ++i) frames.push_back(i < 10 ? Json{{"name", "no id"}} : Json{{"id", i}});
  const std::vector<DebugStackFrame> read = collect_dap_stack_frames(Json{{"body", {{"stackFrames", frames}}}});
  ASSERT_EQ(read.size(), 190u);
  EXPECT_EQ(read.front().id, 10);
  EXPECT_EQ(read.back().id, 199);
  EXPECT_TRUE(collect_dap_stack_frames(Json{{"body", {{"stackFrames", "x"}}}}).empty());
}

TEST(DebugRecords, FramesOutsideTheWorkspaceAreDroppedByBytes) {
  std::vector<DebugStackFrame> frames = {
      {1, "in", "/w/p/a.py", 1, 1},   {2, "lib", "/usr/lib/x.py", 1, 1},  {3, "none", std::nullopt, 1, 1},
      {4, "case", "/W/P/a.py", 1, 1}, {5, "sibling", "/w/pp/a.py", 1, 1}, {6, "empty", "", 1, 1},
      {7, "root", "/w/p", 1, 1},
  };
  keep_frames_inside_workspace(frames, "/w/p/");
  std::vector<std::int64_t> kept;
  for (const auto& frame : frames) kept.push_back(frame.id);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 3, 7}));
}

TEST(DebugRecords, VariablesAreReadCappedAndReplacedByTheirParent) {
  Json elements = Json::array();
  for (int i = 0; i < 1500; ++i) elements.push_back(Json{{"name", "v" + std::to_string(i)}, {"value", "x"}});
  elements[0] = 5;
  elements[1] = Json{{"name", "n"}, {"type", "int"}, {"variablesReference", 1.0}};
  elements[2] = Json{{"name", "m"}, {"variablesReference", -5}};
  const std::vector<DebugVariable> read = parse_dap_variables(7, Json{{"body", {{"variables", elements}}}});
  ASSERT_EQ(read.size(), 1000u);
  EXPECT_EQ(read[0].name, "variable");
  EXPECT_EQ(read[0].value, "");
  EXPECT_EQ(read[0].type_name, std::nullopt);
  EXPECT_EQ(read[0].id, stable_record_id("7 0 variable"));
  EXPECT_EQ(read[1].type_name, "int");
  EXPECT_EQ(read[1].variables_reference, 0);
  EXPECT_EQ(read[2].variables_reference, -5);
  EXPECT_EQ(read[2].parent_reference, 7);
  // The same name at the same place under the same parent keeps its id.
  EXPECT_EQ(parse_dap_variable(Json{{"name", "m"}}, 7, 2).id, read[2].id);

  std::vector<DebugVariable> held;
  for (int i = 0; i < 900; ++i) held.push_back(DebugVariable{"o", 1, "o", "", std::nullopt, 0});
  store_child_variables(held, 7, read);
  EXPECT_EQ(held.size(), 1000u);
  EXPECT_EQ(held[900].name, "variable");
  // Loading a reference again replaces its children instead of adding.
  store_child_variables(held, 7,
                        parse_dap_variables(7, Json{{"body", {{"variables", Json::array({Json{{"name", "z"}}})}}}}));
  EXPECT_EQ(held.size(), 901u);
  EXPECT_EQ(held.back().name, "z");
}

TEST(DebugRecords, SourceBreakpointsHoldOnlyTheirLine) {
  EXPECT_EQ(json::write_compact(build_source_breakpoints({3, 7})), R"([{"line":3},{"line":7}])");
}

}  // namespace
}  // namespace qv

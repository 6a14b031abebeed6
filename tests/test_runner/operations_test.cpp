// The test state's own rules: limits, evictions, output caps, outcomes and
// the order of items, with operations made here.
#include <gtest/gtest.h>

#include "errors/app_error.h"
#include "json/json.h"
#include "json/write.h"
#include "process_supervisor/supervisor.h"
#include "test_runner/test_operations.h"

namespace qv {
namespace {

class TestState : public ::testing::Test {
 protected:
  TestOperation operation(const std::string& id, const std::string& workspace, const std::string& started,
                          const std::string& adapter = "cargo") {
    TestOperation out;
    out.operation_id = id;
    out.workspace_id = workspace;
    out.adapter_id = adapter;
    out.label = id;
    out.started_at = started;
    return out;
  }
  static std::string stamp(int i) {
    char text[48];
    std::snprintf(text, sizeof text, "2026-01-01T00:%02d:%02d.000Z", i / 60, i % 60);
    return text;
  }
  static TestItem item(const std::string& id, const std::string& adapter, std::optional<std::string> parent,
                       const std::string& label) {
    TestItem out;
    out.id = id;
    out.adapter_id = adapter;
    out.parent_id = std::move(parent);
    out.label = label;
    return out;
  }
  std::string message_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const AppError& error) {
      return error.message;
    }
    return "no error";
  }
  void finish(const std::string& id, std::optional<std::int32_t> code, bool canceled = false,
              std::optional<std::vector<TestItem>> items = std::nullopt) {
    DevProcessExit report;
    report.code = code;
    report.cancelled = canceled;
    finish_test_operation(*registry_, id, report, std::nullopt, std::move(items));
  }
  TestRunnerSnapshot snapshot(const std::string& workspace = "ws") { return read_test_snapshot(*registry_, workspace); }

  std::shared_ptr<TestOperationRegistry> registry_ = create_test_operation_registry(nullptr, nullptr);
};

// The adapters, items, operations with their output and the output event,
// byte for byte as the UI receives them: absent values as null, newest
// operation first.
TEST_F(TestState, FormsKeepTheirBytes) {
  TestItem file = item("f\"1", "vitest", std::nullopt, "a.test.ts \xc3\xa9");
  file.kind = TestItemKind::File;
  file.path = "/w/a.test.ts";
  file.status = TestItemStatus::Passed;
  TestItem test = item("t1", "vitest", "f\"1", "adds");
  test.path = "/w/a.test.ts";
  test.line = 4294967295u;
  test.column = 0;
  test.status = TestItemStatus::Failed;
  registry_->workspaces.write([&](TestWorkspaceMap& map) {
    WorkspaceTestState& state = ensure_workspace_test_state(map, "ws");
    state.adapters = {TestAdapter{"vitest", "Vitest", TestAdapterKind::Vitest, {"npm:test", "npm:t2"}, "web", true},
                      TestAdapter{"cargo", "Cargo", TestAdapterKind::Cargo, {}, ".", false}};
    state.items = {file, test};
    state.unsupported_task_count = 18446744073709551615u;
  });
  TestOperation discovery = operation("d1", "ws", stamp(1), "vitest");
  discovery.kind = TestOperationKind::Discovery;
  discovery.ssh = true;
  register_test_operation(*registry_, discovery, "p", {}, "main");
  TestOperation run = operation("r1", "ws", stamp(2));
  run.item_id = "t1";
  register_test_operation(*registry_, run, "p", {}, "main");
  std::vector<Json> events;
  const RunnerBroadcast record = [&](std::string_view, const Json& payload) { events.push_back(payload); };
  pump_test_output(*registry_, record, "r1", true, "fail\ttab");
  pump_test_output(*registry_, record, "r1", false, "");
  DevProcessExit report;
  report.code = -2147483647 - 1;
  finish_test_operation(*registry_, "r1", report, std::string("falhou\n"), std::nullopt);
  std::string snapshot_text = json::write_compact(to_json(snapshot()));
  // The finish time is the clock's; the rest is fixed.
  const std::size_t finished = snapshot_text.find(R"("finishedAt":")");
  ASSERT_NE(finished, std::string::npos);
  snapshot_text.replace(finished + 14, snapshot_text.find('"', finished + 14) - finished - 14, "T");
  const std::string adapters =
      R"({"id":"vitest","label":"Vitest","kind":"vitest","taskIds":["npm:test","npm:t2"],"cwd":"web",)"
      R"("supportsLocations":true},{"id":"cargo","label":"Cargo","kind":"cargo","taskIds":[],"cwd":".",)"
      R"("supportsLocations":false})";
  const std::string items =
      R"({"id":"f\"1","adapterId":"vitest","parentId":null,"label":"a.test.ts é","kind":"file",)"
      R"("path":"/w/a.test.ts","line":null,"column":null,"status":"passed"},)"
      R"({"id":"t1","adapterId":"vitest","parentId":"f\"1","label":"adds","kind":"test","path":"/w/a.test.ts",)"
      R"("line":4294967295,"column":0,"status":"failed"})";
  const std::string run_text =
      R"({"operationId":"r1","workspaceId":"ws","adapterId":"cargo","itemId":"t1","label":"r1","kind":"run",)"
      R"("transport":"local","status":"failed","exitCode":-2147483648,"error":"falhou\n",)"
      R"("startedAt":"2026-01-01T00:00:02.000Z","finishedAt":"T","truncated":false,"output":[)"
      R"({"sequence":1,"stream":"stderr","text":"fail\ttab"},{"sequence":2,"stream":"stdout","text":""}]})";
  const std::string discovery_text =
      R"({"operationId":"d1","workspaceId":"ws","adapterId":"vitest","itemId":null,"label":"d1",)"
      R"("kind":"discovery","transport":"ssh","status":"running","exitCode":null,"error":null,)"
      R"("startedAt":"2026-01-01T00:00:01.000Z","finishedAt":null,"truncated":false,"output":[]})";
  EXPECT_EQ(snapshot_text, R"({"workspaceId":"ws","adapters":[)" + adapters +
                               R"(],"unsupportedTaskCount":)"
                               R"(18446744073709551615,"items":[)" +
                               items + R"(],"operations":[)" + run_text + "," + discovery_text + "]}");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::write_compact(events[0]),
            R"({"workspaceId":"ws","operationId":"r1","entry":{"sequence":1,"stream":"stderr","text":"fail\ttab"},)"
            R"("truncated":false})");
  const std::pair<TestItemStatus, const char*> statuses[] = {{TestItemStatus::NotRun, "not_run"},
                                                             {TestItemStatus::Running, "running"},
                                                             {TestItemStatus::Canceled, "canceled"}};
  for (const auto& [status, name] : statuses) {
    test.status = status;
    EXPECT_EQ(to_json(test)["status"], name);
  }
}

TEST_F(TestState, OperationLimitOfAWorkspace) {
  for (int i = 0; i < 20; ++i) register_test_operation(*registry_, operation("op" + std::to_string(i), "ws", stamp(i)), "p", {}, "main");
  EXPECT_EQ(message_of([&] { register_test_operation(*registry_, operation("more", "ws", stamp(30)), "p", {}, "main"); }),
            "O limite de operações de testes simultâneas foi atingido.");
  EXPECT_EQ(snapshot().operations.size(), 20u);
  finish("op7", 0);
  register_test_operation(*registry_, operation("more", "ws", stamp(30)), "p", {}, "main");
  const auto operations = snapshot().operations;
  ASSERT_EQ(operations.size(), 20u);
  EXPECT_EQ(operations.front().first.operation_id, "more");
  for (const auto& [op, output] : operations) EXPECT_NE(op.operation_id, "op7");
}

TEST_F(TestState, WorkspaceLimitEvictsTheIdleStateChangedLongestAgo) {
  registry_->workspaces.write([&](TestWorkspaceMap& map) {
    for (int i = 0; i < 32; ++i) {
      WorkspaceTestState& state = ensure_workspace_test_state(map, "w" + std::to_string(i));
      state.last_change = stamp(100 - i);
    }
  });
  register_test_operation(*registry_, operation("busy", "w31", stamp(1)), "p", {}, "main");
  // w31 changed longest ago but runs an operation: w30 goes.
  registry_->workspaces.write([&](TestWorkspaceMap& map) { map["w31"].last_change = stamp(0); });
  register_test_operation(*registry_, operation("new", "fresh", stamp(2)), "p", {}, "main");
  registry_->workspaces.read([&](const TestWorkspaceMap& map) {
    EXPECT_EQ(map.size(), 32u);
    EXPECT_EQ(map.count("w30"), 0u);
    EXPECT_EQ(map.count("w31"), 1u);
    return 0;
  });

  auto busy = create_test_operation_registry(nullptr, nullptr);
  for (int i = 0; i < 32; ++i) {
    register_test_operation(*busy, operation("op" + std::to_string(i), "w" + std::to_string(i), stamp(i)), "p", {}, "main");
  }
  EXPECT_EQ(message_of([&] { register_test_operation(*busy, operation("x", "w99", stamp(50)), "p", {}, "main"); }),
            "O limite de workspaces com testes ativos foi atingido.");
}

TEST_F(TestState, OutputKeepsTheNewestLinesWithinItsCaps) {
  register_test_operation(*registry_, operation("lines", "ws", stamp(1)), "p", {}, "main");
  register_test_operation(*registry_, operation("bytes", "ws", stamp(2)), "p", {}, "main");
  std::vector<Json> events;
  const RunnerBroadcast record = [&](std::string_view name, const Json& payload) {
    if (name == kTestOutputEvent) events.push_back(payload);
  };
  for (int i = 1; i <= 1001; ++i) pump_test_output(*registry_, record, "lines", false, std::to_string(i));
  for (int i = 0; i < 33; ++i) pump_test_output(*registry_, record, "bytes", true, std::string(16384, 'b'));
  pump_test_output(*registry_, record, "unknown", false, "dropped");
  ASSERT_EQ(events.size(), 1034u);
  EXPECT_EQ(events[999]["truncated"], false);
  EXPECT_EQ(events[1000]["truncated"], true);
  EXPECT_EQ(events[1000]["entry"]["sequence"], 1001);
  EXPECT_EQ(events[1032]["truncated"], false);
  EXPECT_EQ(events[1033]["truncated"], true);
  EXPECT_EQ(events[1033]["entry"]["stream"], "stderr");
  for (const auto& [op, output] : snapshot().operations) {
    if (op.operation_id == "lines") {
      ASSERT_EQ(output.size(), 1000u);
      EXPECT_EQ(output.front().sequence, 2u);
      EXPECT_EQ(output.back().text, "1001");
    } else {
      EXPECT_EQ(output.size(), 32u);
      EXPECT_EQ(output.front().sequence, 2u);
    }
    EXPECT_TRUE(op.truncated);
  }
}

TEST_F(TestState, OutcomesOfCoveredItemsAndDiscoveries) {
  registry_->workspaces.write([&](TestWorkspaceMap& map) {
    WorkspaceTestState& state = ensure_workspace_test_state(map, "ws");
    state.items = {item("a", "cargo", std::nullopt, "a"), item("b", "cargo", std::nullopt, "b")};
  });
  struct Case {
    std::optional<std::int32_t> code;
    bool canceled;
    RunStatus status;
    TestItemStatus item;
  };
  const std::vector<Case> cases = {{0, false, RunStatus::Succeeded, TestItemStatus::Passed},
                                   {1, false, RunStatus::Failed, TestItemStatus::Failed},
                                   {std::nullopt, false, RunStatus::Failed, TestItemStatus::Failed},
                                   {0, true, RunStatus::Canceled, TestItemStatus::Canceled}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "run" + std::to_string(i);
    register_test_operation(*registry_, operation(id, "ws", stamp(static_cast<int>(i))), "p", {"a"}, "main");
    EXPECT_EQ(snapshot().items[0].status, TestItemStatus::Running);
    finish(id, cases[i].code, cases[i].canceled);
    const TestRunnerSnapshot now = snapshot();
    EXPECT_EQ(now.items[0].status, cases[i].item) << i;
    EXPECT_EQ(now.items[1].status, TestItemStatus::NotRun);
    for (const auto& [op, output] : now.operations) {
      if (op.operation_id == id) EXPECT_EQ(op.status, cases[i].status) << i;
    }
  }
  // A failed discovery leaves the items; a succeeded one replaces the
  // adapter's items and orders them; an empty list removes them.
  register_test_operation(*registry_, operation("d1", "ws", stamp(10)), "p", {}, "main");
  finish("d1", 1, false, std::vector<TestItem>{});
  EXPECT_EQ(snapshot().items.size(), 2u);
  registry_->workspaces.write([&](TestWorkspaceMap& map) {
    map["ws"].items.push_back(item("v", "vitest", std::nullopt, "v.test.ts"));
  });
  register_test_operation(*registry_, operation("d2", "ws", stamp(11), "vitest"), "p", {}, "main");
  finish("d2", 0, false,
         std::vector<TestItem>{item("t2", "vitest", "f1", "b test"), item("f2", "vitest", std::nullopt, "z.test.ts"),
                               item("t1", "vitest", "f1", "a test"), item("f1", "vitest", std::nullopt, "a.test.ts")});
  std::vector<std::string> ids;
  for (const TestItem& i : snapshot().items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "f1", "f2", "t1", "t2"}));
  register_test_operation(*registry_, operation("d3", "ws", stamp(12), "vitest"), "p", {}, "main");
  finish("d3", 0, false, std::vector<TestItem>{});
  EXPECT_EQ(snapshot().items.size(), 2u);
}

TEST_F(TestState, RevocationEmptiesAdaptersAndItemsAndNamesRunningProcesses) {
  registry_->workspaces.write([&](TestWorkspaceMap& map) {
    WorkspaceTestState& state = ensure_workspace_test_state(map, "ws");
    state.adapters = {TestAdapter{"cargo", "Cargo", TestAdapterKind::Cargo, {"cargo:test"}, ".", false}};
    state.items = {item("a", "cargo", std::nullopt, "a")};
    state.unsupported_task_count = 2;
  });
  register_test_operation(*registry_, operation("running", "ws", stamp(1)), "proc-1", {}, "main");
  register_test_operation(*registry_, operation("done", "ws", stamp(2)), "proc-2", {}, "main");
  finish("done", 0);
  EXPECT_EQ(registry_->reset_workspace_tests("ws"), (std::vector<std::string>{"proc-1"}));
  const TestRunnerSnapshot after = snapshot();
  EXPECT_TRUE(after.adapters.empty());
  EXPECT_TRUE(after.items.empty());
  EXPECT_EQ(after.unsupported_task_count, 0u);
  EXPECT_EQ(after.operations.size(), 2u);
  EXPECT_TRUE(registry_->reset_workspace_tests("unknown").empty());
  EXPECT_EQ(to_json(snapshot("never")).dump(),
            R"({"workspaceId":"never","adapters":[],"unsupportedTaskCount":0,"items":[],"operations":[]})");
}

}  // namespace
}  // namespace qv

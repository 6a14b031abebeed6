#include "test_runner/test_records.h"

#include "json/json.h"
#include "json/members.h"
#include "task_runner/output_lines.h"

namespace qv {

const char* test_item_status_name(TestItemStatus status) {
  switch (status) {
    case TestItemStatus::NotRun:
      return "not_run";
    case TestItemStatus::Running:
      return "running";
    case TestItemStatus::Passed:
      return "passed";
    case TestItemStatus::Failed:
      return "failed";
    case TestItemStatus::Canceled:
      break;
  }
  return "canceled";
}

Json to_json(const TestAdapter& adapter) {
  Json out = Json::object();
  out["id"] = adapter.id;
  out["label"] = adapter.label;
  out["kind"] = adapter.kind == TestAdapterKind::Vitest ? "vitest" : "cargo";
  out["taskIds"] = adapter.task_ids;
  out["cwd"] = adapter.cwd;
  out["supportsLocations"] = adapter.supports_locations;
  return out;
}

Json to_json(const TestItem& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["adapterId"] = item.adapter_id;
  out["parentId"] = optional_json(item.parent_id);
  out["label"] = item.label;
  out["kind"] = item.kind == TestItemKind::File ? "file" : "test";
  out["path"] = optional_json(item.path);
  out["line"] = optional_json(item.line);
  out["column"] = optional_json(item.column);
  out["status"] = test_item_status_name(item.status);
  return out;
}

Json to_json(const TestOutputEntry& entry) {
  Json out = Json::object();
  out["sequence"] = entry.sequence;
  out["stream"] = output_stream_name(entry.is_stderr);
  out["text"] = entry.text;
  return out;
}

Json test_operation_json(const TestOperation& operation, const std::vector<TestOutputEntry>& output) {
  Json out = Json::object();
  out["operationId"] = operation.operation_id;
  out["workspaceId"] = operation.workspace_id;
  out["adapterId"] = operation.adapter_id;
  out["itemId"] = optional_json(operation.item_id);
  out["label"] = operation.label;
  out["kind"] = operation.kind == TestOperationKind::Discovery ? "discovery" : "run";
  out["transport"] = operation.ssh ? "ssh" : "local";
  out["status"] = run_status_name(operation.status);
  out["exitCode"] = optional_json(operation.exit_code);
  out["error"] = optional_json(operation.error);
  out["startedAt"] = operation.started_at;
  out["finishedAt"] = optional_json(operation.finished_at);
  out["truncated"] = operation.truncated;
  Json lines = Json::array();
  for (const TestOutputEntry& entry : output) lines.push_back(to_json(entry));
  out["output"] = std::move(lines);
  return out;
}

Json to_json(const TestRunnerSnapshot& snapshot) {
  Json out = Json::object();
  out["workspaceId"] = snapshot.workspace_id;
  Json adapters = Json::array();
  for (const TestAdapter& adapter : snapshot.adapters) adapters.push_back(to_json(adapter));
  out["adapters"] = std::move(adapters);
  out["unsupportedTaskCount"] = snapshot.unsupported_task_count;
  Json items = Json::array();
  for (const TestItem& item : snapshot.items) items.push_back(to_json(item));
  out["items"] = std::move(items);
  Json operations = Json::array();
  for (const auto& [operation, output] : snapshot.operations) operations.push_back(test_operation_json(operation, output));
  out["operations"] = std::move(operations);
  return out;
}

}  // namespace qv

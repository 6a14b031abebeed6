// What the test runner knows of a workspace: its test adapters (Vitest, cargo
// test), the items discovery found with the outcome of their last run, and
// the operations (discoveries and runs) with their output. The records here
// travel to the UI in this key order, absent values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec_fwd.h"
#include "json/json_fwd.h"
#include "task_runner/task_runs.h"

namespace qv {

enum class TestAdapterKind { Vitest, Cargo };
enum class TestItemKind { File, Test };
enum class TestItemStatus { NotRun, Running, Passed, Failed, Canceled };
enum class TestOperationKind { Discovery, Run };

struct TestAdapter {
  std::string id;
  std::string label;
  TestAdapterKind kind = TestAdapterKind::Cargo;
  std::vector<std::string> task_ids;
  std::string cwd = ".";
  bool supports_locations = false;
  friend bool operator==(const TestAdapter&, const TestAdapter&) = default;
};

struct TestItem {
  std::string id;
  std::string adapter_id;
  std::optional<std::string> parent_id;
  std::string label;
  TestItemKind kind = TestItemKind::Test;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  TestItemStatus status = TestItemStatus::NotRun;
  friend bool operator==(const TestItem&, const TestItem&) = default;
};

struct TestOutputEntry {
  std::uint64_t sequence = 0;
  bool is_stderr = false;
  std::string text;
};

struct TestOperation {
  std::string operation_id;
  std::string workspace_id;
  std::string adapter_id;
  std::optional<std::string> item_id;
  std::string label;
  TestOperationKind kind = TestOperationKind::Run;
  bool ssh = false;
  RunStatus status = RunStatus::Running;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  std::string started_at;
  std::optional<std::string> finished_at;
  bool truncated = false;
};

struct TestRunnerSnapshot {
  std::string workspace_id;
  std::vector<TestAdapter> adapters;
  std::uint64_t unsupported_task_count = 0;
  std::vector<TestItem> items;
  // Each operation with its kept output, newest start first.
  std::vector<std::pair<TestOperation, std::vector<TestOutputEntry>>> operations;
};

Json to_json(const TestAdapter& adapter);
Json to_json(const TestItem& item);
Json to_json(const TestOutputEntry& entry);
Json test_operation_json(const TestOperation& operation, const std::vector<TestOutputEntry>& output);
Json to_json(const TestRunnerSnapshot& snapshot);

}  // namespace qv

// Defined with their tables in test_runner/test_records.cpp; the records are
// written only.
template <>
struct qv::json::Codec<qv::TestAdapter> {
  static Json encode(const TestAdapter& adapter);
};

template <>
struct qv::json::Codec<qv::TestItem> {
  static Json encode(const TestItem& item);
};

template <>
struct qv::json::Codec<qv::TestOutputEntry> {
  static Json encode(const TestOutputEntry& entry);
};

template <>
struct qv::json::Codec<qv::TestRunnerSnapshot> {
  static Json encode(const TestRunnerSnapshot& snapshot);
};

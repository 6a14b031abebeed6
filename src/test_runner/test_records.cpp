#include "test_runner/test_records.h"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/json.h"
#include "task_runner/run_json.h"

namespace qv {
namespace json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<TestAdapterKind> {
  static constexpr std::string_view name = "TestAdapterKind";
  static constexpr std::array variants{std::pair{TestAdapterKind::Vitest, std::string_view("vitest")},
                                       std::pair{TestAdapterKind::Cargo, std::string_view("cargo")}};
};

template <>
struct JsonForm<TestItemKind> {
  static constexpr std::string_view name = "TestItemKind";
  static constexpr std::array variants{std::pair{TestItemKind::File, std::string_view("file")},
                                       std::pair{TestItemKind::Test, std::string_view("test")}};
};

template <>
struct JsonForm<TestItemStatus> {
  static constexpr std::string_view name = "TestItemStatus";
  static constexpr std::array variants{std::pair{TestItemStatus::NotRun, std::string_view("not_run")},
                                       std::pair{TestItemStatus::Running, std::string_view("running")},
                                       std::pair{TestItemStatus::Passed, std::string_view("passed")},
                                       std::pair{TestItemStatus::Failed, std::string_view("failed")},
                                       std::pair{TestItemStatus::Canceled, std::string_view("canceled")}};
};

template <>
struct JsonForm<TestOperationKind> {
  static constexpr std::string_view name = "TestOperationKind";
  static constexpr std::array variants{std::pair{TestOperationKind::Discovery, std::string_view("discovery")},
                                       std::pair{TestOperationKind::Run, std::string_view("run")}};
};

template <class E>
using Names = With<Enum<E, JsonForm<E>>>;

template <>
struct JsonForm<TestAdapter> {
  using A = TestAdapter;
  static constexpr std::string_view name = "TestAdapter";
  static constexpr auto fields = std::tuple{
      Field{"id", &A::id},
      Field{"label", &A::label},
      Field{"kind", &A::kind, kRequired, Names<TestAdapterKind>{}},
      Field{"taskIds", &A::task_ids},
      Field{"cwd", &A::cwd},
      Field{"supportsLocations", &A::supports_locations},
  };
};

template <>
struct JsonForm<TestItem> {
  using I = TestItem;
  static constexpr std::string_view name = "TestItem";
  static constexpr auto fields = std::tuple{
      Field{"id", &I::id},
      Field{"adapterId", &I::adapter_id},
      Field{"parentId", &I::parent_id},
      Field{"label", &I::label},
      Field{"kind", &I::kind, kRequired, Names<TestItemKind>{}},
      Field{"path", &I::path},
      Field{"line", &I::line},
      Field{"column", &I::column},
      Field{"status", &I::status, kRequired, Names<TestItemStatus>{}},
  };
};

template <>
struct JsonForm<TestOutputEntry> {
  using E = TestOutputEntry;
  static constexpr std::string_view name = "TestOutputEntry";
  static constexpr auto fields =
      std::tuple{Field{"sequence", &E::sequence}, Field{"stream", &E::is_stderr, kRequired, With<OutputStreamName>{}},
                 Field{"text", &E::text}};
};

// An operation's own fields; its output follows them.
template <>
struct JsonForm<TestOperation> {
  using O = TestOperation;
  static constexpr std::string_view name = "TestOperation";
  static constexpr auto fields = std::tuple{
      Field{"operationId", &O::operation_id},
      Field{"workspaceId", &O::workspace_id},
      Field{"adapterId", &O::adapter_id},
      Field{"itemId", &O::item_id},
      Field{"label", &O::label},
      Field{"kind", &O::kind, kRequired, Names<TestOperationKind>{}},
      Field{"transport", &O::ssh, kRequired, With<RunTransportName>{}},
      Field{"status", &O::status},
      Field{"exitCode", &O::exit_code},
      Field{"error", &O::error},
      Field{"startedAt", &O::started_at},
      Field{"finishedAt", &O::finished_at},
      Field{"truncated", &O::truncated},
  };
};

Json operation_json(const TestOperation& operation, const std::vector<TestOutputEntry>& output) {
  Json out = Record<TestOperation, JsonForm<TestOperation>>::encode(operation);
  detail::append_member(out, "output", json::encode(output));
  return out;
}

// Each operation of a snapshot with its kept output.
struct OperationWithOutput {
  static Json encode(const std::pair<TestOperation, std::vector<TestOutputEntry>>& entry) {
    return operation_json(entry.first, entry.second);
  }
};

template <>
struct JsonForm<TestRunnerSnapshot> {
  using S = TestRunnerSnapshot;
  using Operations = SequenceCodec<decltype(S::operations), OperationWithOutput>;
  static constexpr std::string_view name = "TestRunnerSnapshot";
  static constexpr auto fields = std::tuple{
      Field{"workspaceId", &S::workspace_id},
      Field{"adapters", &S::adapters},
      Field{"unsupportedTaskCount", &S::unsupported_task_count},
      Field{"items", &S::items},
      Field{"operations", &S::operations, kRequired, With<Operations>{}},
  };
};

}  // namespace

Json Codec<TestAdapter>::encode(const TestAdapter& adapter) {
  return Record<TestAdapter, JsonForm<TestAdapter>>::encode(adapter);
}

Json Codec<TestItem>::encode(const TestItem& item) { return Record<TestItem, JsonForm<TestItem>>::encode(item); }

Json Codec<TestOutputEntry>::encode(const TestOutputEntry& entry) {
  return Record<TestOutputEntry, JsonForm<TestOutputEntry>>::encode(entry);
}

Json Codec<TestRunnerSnapshot>::encode(const TestRunnerSnapshot& snapshot) {
  return Record<TestRunnerSnapshot, JsonForm<TestRunnerSnapshot>>::encode(snapshot);
}

}  // namespace json

Json to_json(const TestAdapter& adapter) { return json::encode(adapter); }

Json to_json(const TestItem& item) { return json::encode(item); }

Json to_json(const TestOutputEntry& entry) { return json::encode(entry); }

Json test_operation_json(const TestOperation& operation, const std::vector<TestOutputEntry>& output) {
  return json::operation_json(operation, output);
}

Json to_json(const TestRunnerSnapshot& snapshot) { return json::encode(snapshot); }

}  // namespace qv

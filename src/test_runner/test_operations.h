// The test state of every workspace the runner touched, in one
// application-wide registry kept in memory: its adapters as last detected,
// the items discovery found with their last outcome, and up to 20
// operations (discoveries and runs) with their output. Starts of operations
// queue on one start lock, taken before the state lock; neither is held
// while a process is stopped or an event sent.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json_fwd.h"
#include "runtime/sync.h"
#include "task_runner/task_runs.h"
#include "test_runner/test_records.h"

namespace qv {

struct DevProcessExit;
struct Place;

inline constexpr std::string_view kTestSnapshotEvent = "test://snapshot";
inline constexpr std::string_view kTestOutputEvent = "test://output";
inline constexpr std::size_t kMaxTestWorkspaces = 32;
inline constexpr std::size_t kMaxWorkspaceTestOperations = 20;
inline constexpr std::size_t kMaxTestOperationLines = 1000;
inline constexpr std::uint64_t kMaxTestOperationOutputBytes = 524288;

struct TestOperationEntry {
  TestOperation operation;
  std::string process_id;
  std::vector<std::string> item_ids;
  std::deque<TestOutputEntry> output;
  std::uint64_t output_bytes = 0;
  std::uint64_t next_sequence = 1;
  // The window that started it: only it stops it, and its closing does.
  std::string window;
};

struct WorkspaceTestState {
  std::vector<TestAdapter> adapters;
  std::vector<TestItem> items;
  std::string last_change;
  std::unordered_map<std::string, TestOperationEntry> operations;
  std::uint64_t unsupported_task_count = 0;
};

using TestWorkspaceMap = std::unordered_map<std::string, WorkspaceTestState>;

// What the trust revocation's teardown asks of this owner; the workspace id
// is compared byte for byte with the lease key each running thing recorded.
class TestRunRevocation {
 public:
  virtual ~TestRunRevocation() = default;
  // Empties the workspace's test state and returns the process ids of its
  // running operations, which the teardown stops. Emits no "test://snapshot".
  virtual std::vector<std::string> reset_workspace_tests(const std::string& workspace_id) = 0;
};

class TestOperationRegistry : public TestRunRevocation,
                              public std::enable_shared_from_this<TestOperationRegistry> {
 public:
  TestOperationRegistry(std::shared_ptr<DevProcessRegistry> supervisor, std::shared_ptr<TaskRunRegistry> tasks);
  ~TestOperationRegistry() override;

  std::vector<std::string> reset_workspace_tests(const std::string& workspace_id) override;

  const std::shared_ptr<DevProcessRegistry> supervisor;
  const std::shared_ptr<TaskRunRegistry> tasks;
  // Serialises the starts of discoveries and runs; guards no data.
  std::mutex start_lock;
  FifoRwGuarded<TestWorkspaceMap> workspaces;
};

std::shared_ptr<TestOperationRegistry> create_test_operation_registry(std::shared_ptr<DevProcessRegistry> supervisor,
                                                                      std::shared_ptr<TaskRunRegistry> tasks);

// The workspace's state, created when missing; a full map first gives up
// its idle state changed longest ago. Throws the workspace limit error.
WorkspaceTestState& ensure_workspace_test_state(TestWorkspaceMap& map, const std::string& workspace_id);
// Room for one more operation: the oldest finished one goes when 20 are
// held. Throws the operation limit error when all are running.
void ensure_test_operation_capacity(WorkspaceTestState& state);
void register_test_operation(TestOperationRegistry& registry, const TestOperation& operation,
                             const std::string& process_id, const std::vector<std::string>& item_ids,
                             const std::string& window);
void ensure_test_adapter_idle(TestOperationRegistry& registry, const std::string& workspace_id,
                              const std::string& adapter_id);
void pump_test_output(TestOperationRegistry& registry, const RunnerBroadcast& broadcast,
                      const std::string& operation_id, bool is_stderr, std::string text);
std::optional<std::string> finish_test_operation(TestOperationRegistry& registry, const std::string& operation_id,
                                                 const DevProcessExit& report, const std::optional<std::string>& error,
                                                 std::optional<std::vector<TestItem>> items);
void replace_adapter_items(WorkspaceTestState& state, const std::string& adapter_id, std::vector<TestItem> items);
TestRunnerSnapshot build_test_snapshot(const WorkspaceTestState& state, const std::string& workspace_id);
TestRunnerSnapshot read_test_snapshot(TestOperationRegistry& registry, const std::string& workspace_id);
void emit_test_snapshot(TestOperationRegistry& registry, const RunnerBroadcast& broadcast,
                        const std::string& workspace_id);
// Stops a running operation's process (one `window` started, when given);
// whether the supervisor still held it.
bool stop_test_operation_process(TestOperationRegistry& registry, const std::string& operation_id,
                                 const std::optional<std::string>& window = std::nullopt);

// The commands.
TestRunnerSnapshot test_catalog(TestOperationRegistry& registry, const Place& descriptor);
Json start_test_discovery(TestOperationRegistry& registry, const RunnerBroadcast& broadcast, const Place& descriptor,
                          std::string_view adapter_id, const std::string& window);
Json start_test_run(TestOperationRegistry& registry, const RunnerBroadcast& broadcast, const Place& descriptor,
                    std::string_view adapter_id, const std::optional<std::string>& item_id, const std::string& window);
TestRunnerSnapshot test_snapshot(TestOperationRegistry& registry, const Place& descriptor);
TestRunnerSnapshot clear_finished_test_operations(TestOperationRegistry& registry, const Place& descriptor);
void release_window_test_operations(TestOperationRegistry& registry, const std::string& window);

}  // namespace qv

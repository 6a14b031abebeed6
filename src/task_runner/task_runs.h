// Task runs: every start of a workspace task is a run holding its process,
// its status and the lines it printed, in one application-wide registry kept
// in memory. A supervising job per run cuts the process output into lines,
// stores each with the run's problem match and broadcasts it as
// "task://output"; when the process ends it records the outcome and
// broadcasts the workspace's runs as "task://snapshot".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/codec_fwd.h"
#include "json/json_fwd.h"
#include "runtime/sync.h"
#include "task_runner/problem_matcher.h"
#include "task_runner/task_config.h"

namespace qv {

class DevProcessRegistry;
class SshSessionRegistry;
class WorkspaceTrustStore;
struct DevProcessExit;
struct Place;

inline constexpr std::string_view kTaskSnapshotEvent = "task://snapshot";
inline constexpr std::string_view kTaskOutputEvent = "task://output";
inline constexpr std::size_t kMaxTaskRunLines = 2000;
inline constexpr std::uint64_t kMaxTaskRunOutputBytes = 2097152;
inline constexpr std::size_t kMaxWorkspaceTaskRuns = 20;
inline constexpr std::size_t kMaxTaskRuns = 100;
inline constexpr std::string_view kSupervisorEndedWithoutReport = "O supervisor encerrou sem informar o estado final.";

struct DevOutputProcess;
struct DevProcessOutput;

// The output of a task or test process, handed to `pump` (stderr or not,
// decoded text) a line at a time as its chunks arrive; at the end each
// stream's unterminated last line too. Then the supervisor's exit report,
// or one that says it ended without one.
DevProcessExit pump_process_lines(DevOutputProcess& process, const std::function<void(bool, std::string)>& pump,
                                  const std::function<void(const DevProcessOutput&)>& on_chunk = nullptr);

// Sends one event to every window; failures are the sender's to drop.
using RunnerBroadcast = std::function<void(std::string_view event, const Json& payload)>;
// The same for a payload already written as compact JSON text.
using RunnerEncodedBroadcast = std::function<void(std::string_view event, std::string_view payload_json)>;
// Where a task run's events go: its snapshots as values, its output lines
// (one event each, at the rate the process prints) as text written straight
// from the stored line.
struct TaskRunBroadcast {
  RunnerBroadcast snapshot;
  RunnerEncodedBroadcast output;
};

enum class RunStatus { Running, Succeeded, Failed, Canceled };
// The final status of an exit report: canceled when stopped, succeeded for
// code 0 without error, failed otherwise.
RunStatus final_run_status(bool canceled, const std::optional<std::int32_t>& exit_code, bool has_error);

struct TaskOutputEntry {
  std::uint64_t sequence = 0;
  bool is_stderr = false;
  std::string text;
  std::optional<ProblemMatch> problem;
};

struct TaskRunEntry {
  std::string run_id;
  std::string workspace_id;
  std::string task_id;
  std::string label;
  bool ssh = false;
  RunStatus status = RunStatus::Running;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  std::string started_at;
  std::optional<std::string> finished_at;
  bool truncated = false;
  std::string process_id;
  // The workspace folder problem paths are resolved against.
  std::string root;
  std::deque<TaskOutputEntry> output;
  std::uint64_t output_bytes = 0;
  std::uint64_t next_sequence = 1;
  ProblemMatcherKind problem_matcher = ProblemMatcherKind::Generic;
  // The window that started the run: only it stops the run, and its closing
  // does.
  std::string window;
};

using TaskRunMap = std::unordered_map<std::string, TaskRunEntry>;

// What the trust revocation's teardown asks of this owner; the workspace id
// is compared byte for byte with the lease key each running thing recorded.
class TaskRunRevocation {
 public:
  virtual ~TaskRunRevocation() = default;
  // The process ids of the workspace's running task runs, which the teardown
  // stops. Emits no "task://snapshot".
  virtual std::vector<std::string> stop_workspace_tasks(const std::string& workspace_id) = 0;
};

class TaskRunRegistry : public TaskRunRevocation, public std::enable_shared_from_this<TaskRunRegistry> {
 public:
  TaskRunRegistry(std::shared_ptr<DevProcessRegistry> supervisor, std::shared_ptr<WorkspaceTrustStore> trust,
                  std::shared_ptr<SshSessionRegistry> ssh_sessions);
  ~TaskRunRegistry() override;

  std::vector<std::string> stop_workspace_tasks(const std::string& workspace_id) override;

  const std::shared_ptr<DevProcessRegistry> supervisor;
  const std::shared_ptr<WorkspaceTrustStore> trust;
  const std::shared_ptr<SshSessionRegistry> ssh_sessions;
  FifoRwGuarded<TaskRunMap> runs;
};

std::shared_ptr<TaskRunRegistry> create_task_run_registry(std::shared_ptr<DevProcessRegistry> supervisor,
                                                          std::shared_ptr<WorkspaceTrustStore> trust,
                                                          std::shared_ptr<SshSessionRegistry> ssh_sessions);

Json task_output_entry_json(const TaskOutputEntry& entry);
Json task_run_json(const TaskRunEntry& entry);

// The runs of one workspace, newest start first.
Json snapshot_task_runs(TaskRunRegistry& registry, const std::string& workspace_id);
void emit_task_snapshot(TaskRunRegistry& registry, const RunnerBroadcast& broadcast, const std::string& workspace_id);

// Inserts a run after dropping the oldest finished runs beyond 20 of its
// workspace and 100 in all; running runs are never dropped.
void insert_task_run(TaskRunRegistry& registry, TaskRunEntry entry);
// Stores one line of a run under the output caps and broadcasts it; a line
// of an unknown run is dropped.
void pump_task_output(TaskRunRegistry& registry, const RunnerEncodedBroadcast& broadcast, const std::string& run_id,
                      bool is_stderr, std::string text);
// Records the outcome; the run's workspace, none for an unknown run.
std::optional<std::string> finish_task_run(TaskRunRegistry& registry, const std::string& run_id,
                                           const DevProcessExit& report);

// The catalogue of the workspace (task_catalog).
TaskCatalog task_catalog(TaskRunRegistry& registry, const Place& descriptor);
// task_start: the new run, still running. Throws AppError.
Json start_task_run(TaskRunRegistry& registry, const TaskRunBroadcast& broadcast, const Place& descriptor,
                    std::string_view task_id, const std::string& window);
// task_snapshot: the workspace's runs, whatever its trust.
Json task_runs_snapshot(TaskRunRegistry& registry, const Place& descriptor);
// task_stop: stops a running run that `window` started; whether the
// supervisor still held its process.
bool stop_task_run(TaskRunRegistry& registry, const std::string& run_id, const std::string& window);
// task_clear_finished.
Json clear_finished_task_runs(TaskRunRegistry& registry, const std::string& workspace_id);
// The window is gone: the runs it started stop.
void release_window_task_runs(TaskRunRegistry& registry, const std::string& window);

}  // namespace qv

// Defined with their tables in task_runner/task_runs.cpp; a run and its lines
// are written only.
template <>
struct qv::json::Codec<qv::RunStatus> : qv::json::Declared<qv::RunStatus> {};
QV_JSON_DECLARED(qv::RunStatus)

template <>
struct qv::json::Codec<qv::TaskOutputEntry> {
  static Json encode(const TaskOutputEntry& entry);
};

template <>
struct qv::json::Codec<qv::TaskRunEntry> {
  static Json encode(const TaskRunEntry& entry);
};

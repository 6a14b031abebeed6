#include "task_runner/task_runs.h"

#include <algorithm>
#include <charconv>

#include "errors/app_error.h"
#include "json/declared_forms.h"
#include "json/json.h"
#include "json/write.h"
#include "place/handle.h"
#include "place/place.h"
#include "process_supervisor/registry.h"
#include "process_supervisor/supervisor.h"
#include "runtime/task_pool.h"
#include "task_runner/output_lines.h"
#include "task_runner/run_json.h"
#include "task_runner/workspace_files.h"
#include "text/time_text.h"
#include "text/unicode.h"
#include "text/uuid.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Drops the oldest finished runs of `keep` until `count + 1 - dropped`
// reaches `cap` or none is left.
void drop_oldest_finished(TaskRunMap& map, std::size_t count, std::size_t cap,
                          const std::function<bool(const TaskRunEntry&)>& keep) {
  if (count + 1 <= cap) return;
  std::vector<std::pair<std::string, std::string>> finished;
  for (const auto& [id, entry] : map) {
    if (entry.status != RunStatus::Running && keep(entry)) finished.emplace_back(entry.started_at, id);
  }
  std::sort(finished.begin(), finished.end());
  std::size_t excess = count + 1 - cap;
  for (const auto& [started, id] : finished) {
    if (excess == 0) break;
    map.erase(id);
    --excess;
  }
}

void supervise_task_run(std::weak_ptr<TaskRunRegistry> weak, TaskRunBroadcast broadcast, std::string run_id,
                        DevOutputProcess process) {
  const DevProcessExit report = pump_process_lines(process, [&](bool is_stderr, std::string text) {
    if (const auto registry = weak.lock()) {
      pump_task_output(*registry, broadcast.output, run_id, is_stderr, std::move(text));
    }
  });
  const auto registry = weak.lock();
  if (!registry) return;
  if (const auto workspace = finish_task_run(*registry, run_id, report)) {
    emit_task_snapshot(*registry, broadcast.snapshot, *workspace);
  }
}

void append_optional_quoted(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out += "null";
  }
}

template <class Number>
void append_number(std::string& out, Number value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

// The "task://output" payload as the compact writer would give it for the
// record (same keys, same order, same escapes), written straight from the
// line: one such event leaves per output line, and building a value for each
// cost more than matching the line. Written up to the run's `truncated`,
// which is known only once the caps have been applied.
void append_task_output_event_head(std::string& out, const TaskRunEntry& run, const TaskOutputEntry& line) {
  out += "{\"workspaceId\":";
  json::append_quoted(out, run.workspace_id);
  out += ",\"runId\":";
  json::append_quoted(out, run.run_id);
  out += ",\"entry\":{\"sequence\":";
  append_number(out, line.sequence);
  out += ",\"stream\":\"";
  out += OutputStreamName::name_of(line.is_stderr);
  out += "\",\"text\":";
  json::append_quoted(out, line.text);
  if (line.problem) {
    out += ",\"path\":";
    json::append_quoted(out, line.problem->path);
    out += ",\"line\":";
    append_number(out, line.problem->line);
    out += ",\"column\":";
    append_number(out, line.problem->column);
    out += ",\"severity\":";
    append_optional_quoted(out, line.problem->severity);
  } else {
    out += ",\"path\":null,\"line\":null,\"column\":null,\"severity\":null";
  }
  out += "},\"truncated\":";
}

// The run's process id, while the run is running (and, with `window`, was
// started by it).
std::optional<std::string> running_process(TaskRunRegistry& registry, const std::string& run_id,
                                           const std::optional<std::string>& window) {
  return registry.runs.read([&](const TaskRunMap& map) -> std::optional<std::string> {
    const auto found = map.find(run_id);
    if (found == map.end() || found->second.status != RunStatus::Running) return std::nullopt;
    if (window && found->second.window != *window) return std::nullopt;
    return found->second.process_id;
  });
}

// The runs of a workspace as the snapshot lists them, each already written
// (under the registry's lock).
struct TaskRunList {
  std::string workspace_id;
  std::vector<Json> runs;
};

struct TaskRunListForm {
  static constexpr std::string_view name = "TaskRunList";
  static constexpr auto fields =
      std::tuple{json::Field{"workspaceId", &TaskRunList::workspace_id}, json::Field{"runs", &TaskRunList::runs}};
};

}  // namespace

RunStatus final_run_status(bool canceled, const std::optional<std::int32_t>& exit_code, bool has_error) {
  if (canceled) return RunStatus::Canceled;
  if (exit_code && *exit_code == 0 && !has_error) return RunStatus::Succeeded;
  return RunStatus::Failed;
}

TaskRunRegistry::TaskRunRegistry(std::shared_ptr<DevProcessRegistry> supervisor_handle,
                                 std::shared_ptr<WorkspaceTrustStore> trust_handle,
                                 std::shared_ptr<SshSessionRegistry> ssh_handle)
    : supervisor(std::move(supervisor_handle)), trust(std::move(trust_handle)), ssh_sessions(std::move(ssh_handle)) {}

TaskRunRegistry::~TaskRunRegistry() {
  // The supervising jobs hold the registry weakly; what they follow stops
  // with the application.
  if (!supervisor) return;
  runs.write([&](TaskRunMap& map) {
    for (const auto& [id, entry] : map) {
      if (entry.status == RunStatus::Running) supervisor->stop_dev_process(entry.process_id);
    }
  });
}

std::vector<std::string> TaskRunRegistry::stop_workspace_tasks(const std::string& workspace_id) {
  return runs.read([&](const TaskRunMap& map) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : map) {
      if (entry.workspace_id == workspace_id && entry.status == RunStatus::Running) ids.push_back(entry.process_id);
    }
    return ids;
  });
}

std::shared_ptr<TaskRunRegistry> create_task_run_registry(std::shared_ptr<DevProcessRegistry> supervisor,
                                                          std::shared_ptr<WorkspaceTrustStore> trust,
                                                          std::shared_ptr<SshSessionRegistry> ssh_sessions) {
  return std::make_shared<TaskRunRegistry>(std::move(supervisor), std::move(trust), std::move(ssh_sessions));
}

Json task_output_entry_json(const TaskOutputEntry& entry) { return json::encode(entry); }

Json task_run_json(const TaskRunEntry& entry) { return json::encode(entry); }

Json snapshot_task_runs(TaskRunRegistry& registry, const std::string& workspace_id) {
  std::vector<std::pair<std::string, Json>> found = registry.runs.read([&](const TaskRunMap& map) {
    std::vector<std::pair<std::string, Json>> runs;
    for (const auto& [id, entry] : map) {
      if (entry.workspace_id == workspace_id) runs.emplace_back(entry.started_at, task_run_json(entry));
    }
    return runs;
  });
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  TaskRunList list{workspace_id, {}};
  list.runs.reserve(found.size());
  for (auto& [started, run] : found) list.runs.push_back(std::move(run));
  return json::Record<TaskRunList, TaskRunListForm>::encode(std::move(list));
}

void emit_task_snapshot(TaskRunRegistry& registry, const RunnerBroadcast& broadcast, const std::string& workspace_id) {
  if (!broadcast) return;
  const Json snapshot = snapshot_task_runs(registry, workspace_id);
  try {
    broadcast(kTaskSnapshotEvent, snapshot);
  } catch (const std::exception&) {
    // A refused event changes nothing.
  }
}

void insert_task_run(TaskRunRegistry& registry, TaskRunEntry entry) {
  registry.runs.write([&](TaskRunMap& map) {
    const std::string& workspace = entry.workspace_id;
    const std::size_t in_workspace = static_cast<std::size_t>(
        std::count_if(map.begin(), map.end(), [&](const auto& item) { return item.second.workspace_id == workspace; }));
    drop_oldest_finished(map, in_workspace, kMaxWorkspaceTaskRuns,
                         [&](const TaskRunEntry& run) { return run.workspace_id == workspace; });
    drop_oldest_finished(map, map.size(), kMaxTaskRuns, [](const TaskRunEntry&) { return true; });
    std::string id = entry.run_id;
    map.insert_or_assign(std::move(id), std::move(entry));
  });
}

void pump_task_output(TaskRunRegistry& registry, const RunnerEncodedBroadcast& broadcast, const std::string& run_id,
                      bool is_stderr, std::string text) {
  // Reused from line to line of the supervising thread: the event text of a
  // line is written into memory that is already there.
  thread_local std::string event;
  event.clear();
  const bool stored = registry.runs.write([&](TaskRunMap& map) {
    const auto found = map.find(run_id);
    if (found == map.end()) return false;
    TaskRunEntry& run = found->second;
    TaskOutputEntry line;
    line.problem = match_problem_line(text, run.problem_matcher, run.root, run.ssh);
    line.sequence = run.next_sequence;
    line.is_stderr = is_stderr;
    if (run.next_sequence != UINT64_MAX) ++run.next_sequence;
    run.output_bytes = saturating_add(run.output_bytes, text.size());
    line.text = std::move(text);
    // Written before the caps apply: a line over the byte cap on its own is
    // dropped at once, yet it is still announced.
    append_task_output_event_head(event, run, line);
    run.output.push_back(std::move(line));
    while (!run.output.empty() &&
           (run.output.size() > kMaxTaskRunLines || run.output_bytes > kMaxTaskRunOutputBytes)) {
      const std::uint64_t oldest = run.output.front().text.size();
      run.output_bytes = run.output_bytes > oldest ? run.output_bytes - oldest : 0;
      run.output.pop_front();
      run.truncated = true;
    }
    event += run.truncated ? "true}" : "false}";
    return true;
  });
  if (!stored || !broadcast) return;
  try {
    broadcast(kTaskOutputEvent, event);
  } catch (const std::exception&) {
    // A refused event changes nothing.
  }
}

std::optional<std::string> finish_task_run(TaskRunRegistry& registry, const std::string& run_id,
                                           const DevProcessExit& report) {
  return registry.runs.write([&](TaskRunMap& map) -> std::optional<std::string> {
    const auto found = map.find(run_id);
    if (found == map.end()) return std::nullopt;
    TaskRunEntry& run = found->second;
    run.exit_code = report.code;
    run.error = report.error;
    run.finished_at = text::rfc3339_millis_z(text::now_utc());
    run.status = final_run_status(report.cancelled, report.code, report.error.has_value());
    return run.workspace_id;
  });
}

TaskCatalog task_catalog(TaskRunRegistry& registry, const Place& descriptor) {
  PlaceHandle place = PlaceHandle::open(PlaceServices{registry.trust, registry.ssh_sessions}, descriptor);
  TaskCatalog catalog = discover_workspace_tasks(place);
  place.check_trust();
  return catalog;
}

Json start_task_run(TaskRunRegistry& registry, const TaskRunBroadcast& broadcast, const Place& descriptor,
                    std::string_view task_id, const std::string& window) {
  PlaceHandle place = PlaceHandle::open(PlaceServices{registry.trust, registry.ssh_sessions}, descriptor);
  const std::string wanted(text::trim_white_space(task_id));
  TaskCatalog catalog = discover_workspace_tasks(place);
  const auto task = std::find_if(catalog.tasks.begin(), catalog.tasks.end(),
                                 [&](const TaskDefinition& candidate) { return candidate.id == wanted; });
  if (task == catalog.tasks.end()) throw not_found_error("task do workspace");
  const std::string cwd = resolve_task_cwd(place, registry.ssh_sessions.get(), task->cwd);
  if (!registry.supervisor) throw internal_error("supervisor de processos ausente");

  // On this machine npm and its kin are plain programs (no ".cmd" shims).
  PlaceCommand launch;
  launch.program = task->command;
  launch.args = task->arguments;
  launch.cwd = cwd;
  DevOutputProcess process = spawn_task_or_test_process(place, launch, *registry.supervisor);

  TaskRunEntry entry;
  entry.run_id = text::new_uuid_v4();
  entry.workspace_id = place.lease().workspace_id;
  entry.task_id = task->id;
  entry.label = task->label;
  entry.ssh = !place.place().is_local();
  entry.started_at = text::rfc3339_millis_z(text::now_utc());
  entry.process_id = process.id;
  entry.root = place.lease().identity.canonical_path;
  entry.problem_matcher = task->problem_matcher;
  entry.window = window;
  const Json run = task_run_json(entry);
  const std::string run_id = entry.run_id;
  const std::string workspace_id = entry.workspace_id;
  insert_task_run(registry, std::move(entry));
  emit_task_snapshot(registry, broadcast.snapshot, workspace_id);

  std::weak_ptr<TaskRunRegistry> weak = registry.weak_from_this();
  task_pool().spawn([weak, broadcast, run_id, process = std::make_shared<DevOutputProcess>(std::move(process))]() mutable {
    supervise_task_run(weak, broadcast, run_id, std::move(*process));
  });

  try {
    place.check_trust();
  } catch (const AppError&) {
    if (const auto process_id = running_process(registry, run_id, std::nullopt)) {
      registry.supervisor->stop_dev_process(*process_id);
    }
    throw;
  }
  return run;
}

Json task_runs_snapshot(TaskRunRegistry& registry, const Place& descriptor) {
  if (!registry.trust) throw workspace_untrusted_error();
  const WorkspaceIdentity identity = resolve_place_identity(*registry.trust, descriptor);
  const WorkspaceTrustStatus status = get_workspace_trust_status(*registry.trust, identity);
  return snapshot_task_runs(registry, status.workspace_id);
}

bool stop_task_run(TaskRunRegistry& registry, const std::string& run_id, const std::string& window) {
  const std::optional<std::string> process_id = running_process(registry, run_id, window);
  if (!process_id || !registry.supervisor) return false;
  return registry.supervisor->stop_dev_process(*process_id);
}

Json clear_finished_task_runs(TaskRunRegistry& registry, const std::string& workspace_id) {
  registry.runs.write([&](TaskRunMap& map) {
    std::erase_if(map, [&](const auto& item) {
      return item.second.workspace_id == workspace_id && item.second.status != RunStatus::Running;
    });
  });
  return snapshot_task_runs(registry, workspace_id);
}

void release_window_task_runs(TaskRunRegistry& registry, const std::string& window) {
  const std::vector<std::string> owned = registry.runs.read([&](const TaskRunMap& map) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : map) {
      if (entry.window == window && entry.status == RunStatus::Running) ids.push_back(entry.process_id);
    }
    return ids;
  });
  if (!registry.supervisor) return;
  for (const std::string& process_id : owned) registry.supervisor->stop_dev_process(process_id);
}

DevProcessExit pump_process_lines(DevOutputProcess& process, const std::function<void(bool, std::string)>& pump,
                                  const std::function<void(const DevProcessOutput&)>& on_chunk) {
  OutputLines stdout_lines;
  OutputLines stderr_lines;
  while (std::optional<DevProcessOutput> chunk = process.output.recv()) {
    if (on_chunk) on_chunk(*chunk);
    const bool is_stderr = chunk->stream == DevProcessStream::Stderr;
    for (const std::string& line : (is_stderr ? stderr_lines : stdout_lines).push(chunk->bytes)) {
      pump(is_stderr, decode_output_line(line));
    }
  }
  if (std::optional<std::string> last = stdout_lines.finish()) pump(false, decode_output_line(*last));
  if (std::optional<std::string> last = stderr_lines.finish()) pump(true, decode_output_line(*last));
  std::optional<DevProcessExit> report = process.exit.wait();
  if (!report) {
    report.emplace();
    report->error = std::string(kSupervisorEndedWithoutReport);
    report->cancelled = process.cancel.is_cancelled();
  }
  return std::move(*report);
}

}  // namespace qv

namespace qv::json {
namespace {

template <class T>
struct JsonForm;

template <>
struct JsonForm<RunStatus> {
  using Form = Enum<RunStatus, JsonForm>;
  static constexpr std::string_view name = "RunStatus";
  static constexpr std::array variants{std::pair{RunStatus::Running, std::string_view("running")},
                                       std::pair{RunStatus::Succeeded, std::string_view("succeeded")},
                                       std::pair{RunStatus::Failed, std::string_view("failed")},
                                       std::pair{RunStatus::Canceled, std::string_view("canceled")}};
};

// A line's own fields; its problem's members follow them.
template <>
struct JsonForm<TaskOutputEntry> {
  using E = TaskOutputEntry;
  static constexpr std::string_view name = "TaskOutputEntry";
  static constexpr auto fields =
      std::tuple{Field{"sequence", &E::sequence}, Field{"stream", &E::is_stderr, kRequired, With<OutputStreamName>{}},
                 Field{"text", &E::text}};
};

template <>
struct JsonForm<ProblemMatch> {
  using P = ProblemMatch;
  static constexpr std::string_view name = "ProblemMatch";
  static constexpr auto fields = std::tuple{Field{"path", &P::path}, Field{"line", &P::line},
                                            Field{"column", &P::column}, Field{"severity", &P::severity}};
};

template <>
struct JsonForm<TaskRunEntry> {
  using R = TaskRunEntry;
  static constexpr std::string_view name = "TaskRunEntry";
  static constexpr auto fields = std::tuple{
      Field{"runId", &R::run_id},
      Field{"workspaceId", &R::workspace_id},
      Field{"taskId", &R::task_id},
      Field{"label", &R::label},
      Field{"transport", &R::ssh, kRequired, With<RunTransportName>{}},
      Field{"status", &R::status},
      Field{"exitCode", &R::exit_code},
      Field{"error", &R::error},
      Field{"startedAt", &R::started_at},
      Field{"finishedAt", &R::finished_at},
      Field{"truncated", &R::truncated},
      Field{"output", &R::output},
  };
};

}  // namespace

QV_JSON_DEFINE_DECLARED(JsonForm, RunStatus)

// A line without a problem has the problem's members all null.
Json Codec<TaskOutputEntry>::encode(const TaskOutputEntry& entry) {
  Json out = Record<TaskOutputEntry, JsonForm<TaskOutputEntry>>::encode(entry);
  if (entry.problem) {
    detail::append_members(out, Record<ProblemMatch, JsonForm<ProblemMatch>>::encode(*entry.problem));
  } else {
    detail::for_each_field(JsonForm<ProblemMatch>::fields,
                           [&](const auto& field, auto) { detail::append_member(out, field.key, Json(nullptr)); });
  }
  return out;
}

Json Codec<TaskRunEntry>::encode(const TaskRunEntry& entry) {
  return Record<TaskRunEntry, JsonForm<TaskRunEntry>>::encode(entry);
}

}  // namespace qv::json

#include "test_runner/test_operations.h"

#include <algorithm>

#include "errors/app_error.h"
#include "json/decode.h"
#include "json/json.h"
#include "place/handle.h"
#include "place/place.h"
#include "process_supervisor/registry.h"
#include "process_supervisor/supervisor.h"
#include "runtime/task_pool.h"
#include "task_runner/output_lines.h"
#include "task_runner/task_config.h"
#include "task_runner/workspace_files.h"
#include "test_runner/test_discovery.h"
#include "text/time_text.h"
#include "text/unicode.h"
#include "text/uuid.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

std::string now_text() { return text::rfc3339_millis_z(text::now_utc()); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The "test://output" payload of one line.
struct TestOutputEvent {
  std::string workspace_id;
  std::string operation_id;
  Json entry;
  bool truncated = false;
};

struct TestOutputEventForm {
  using E = TestOutputEvent;
  static constexpr std::string_view name = "TestOutputEvent";
  static constexpr auto fields =
      std::tuple{json::Field{"workspaceId", &E::workspace_id}, json::Field{"operationId", &E::operation_id},
                 json::Field{"entry", &E::entry}, json::Field{"truncated", &E::truncated}};
};

TestOperationEntry* find_operation(TestWorkspaceMap& map, const std::string& operation_id) {
  for (auto& [workspace, state] : map) {
    const auto found = state.operations.find(operation_id);
    if (found != state.operations.end()) return &found->second;
  }
  return nullptr;
}

const TestOperationEntry* find_operation(const TestWorkspaceMap& map, const std::string& operation_id) {
  return find_operation(const_cast<TestWorkspaceMap&>(map), operation_id);
}

PlaceHandle open_place(TestOperationRegistry& registry, const Place& descriptor) {
  if (!registry.tasks) throw internal_error("registro de tasks não inicializado");
  return PlaceHandle::open(PlaceServices{registry.tasks->trust, registry.tasks->ssh_sessions}, descriptor);
}

TestAdapterScan read_and_scan(PlaceHandle& place) {
  const TaskCatalog catalog = discover_workspace_tasks(place);
  const bool from_package = std::any_of(catalog.tasks.begin(), catalog.tasks.end(), [](const TaskDefinition& task) {
    return task.group == TaskGroup::Test && task.source == "package.json";
  });
  std::optional<std::string> package;
  if (from_package) package = read_workspace_file(place, "package.json", kMaxManifestBytes);
  return scan_test_adapters(catalog.tasks, package);
}

TestRunnerSnapshot apply_adapters(TestOperationRegistry& registry, const std::string& workspace_id,
                                  TestAdapterScan scan) {
  return registry.workspaces.write([&](TestWorkspaceMap& map) {
    WorkspaceTestState& state = ensure_workspace_test_state(map, workspace_id);
    state.adapters = std::move(scan.adapters);
    state.unsupported_task_count = scan.unsupported_task_count;
    std::erase_if(state.items, [&](const TestItem& item) {
      return std::none_of(state.adapters.begin(), state.adapters.end(),
                          [&](const TestAdapter& adapter) { return adapter.id == item.adapter_id; });
    });
    state.last_change = now_text();
    return build_test_snapshot(state, workspace_id);
  });
}

TestRunnerSnapshot detect_test_adapters(TestOperationRegistry& registry, PlaceHandle& place) {
  return apply_adapters(registry, place.lease().workspace_id, read_and_scan(place));
}

// Trust decides what test_snapshot and test_clear_finished show: without it
// the adapters and items stay hidden, the operations do not.
TestRunnerSnapshot filtered_by_trust(TestRunnerSnapshot snapshot, WorkspaceTrustState state) {
  if (state != WorkspaceTrustState::Trusted) {
    snapshot.adapters.clear();
    snapshot.items.clear();
    snapshot.unsupported_task_count = 0;
  }
  return snapshot;
}

struct OperationContext {
  std::weak_ptr<TestOperationRegistry> registry;
  RunnerBroadcast broadcast;
  std::string operation_id;
  std::string adapter_id;
  bool cargo = false;
  std::string root;
  bool ssh = false;
};

void supervise_test_operation(const OperationContext& context, DevOutputProcess process) {
  bool collect = false;
  if (const auto registry = context.registry.lock()) {
    collect = registry->workspaces.read([&](const TestWorkspaceMap& map) {
      const TestOperationEntry* entry = find_operation(map, context.operation_id);
      return entry && entry->operation.kind == TestOperationKind::Discovery;
    });
  }
  std::string buffer;
  bool overflow = false;
  const auto pump = [&](bool is_stderr, std::string text) {
    if (const auto registry = context.registry.lock()) {
      pump_test_output(*registry, context.broadcast, context.operation_id, is_stderr, std::move(text));
    }
  };
  const auto collect_listing = [&](const DevProcessOutput& chunk) {
    if (!collect || overflow || chunk.stream == DevProcessStream::Stderr) return;
    if (buffer.size() + chunk.bytes.size() <= kMaxDiscoveryOutputBytes) {
      buffer += chunk.bytes;
    } else {
      // Nothing beyond the cap is read into memory: the listing stops.
      overflow = true;
      process.cancel.cancel();
    }
  };
  const std::optional<DevProcessExit> report = pump_process_lines(process, pump, collect_listing);
  std::optional<std::vector<TestItem>> items;
  std::optional<std::string> parse_error;
  if (collect && !overflow && !report->cancelled && !report->error && report->code && *report->code == 0) {
    try {
      items = parse_test_discovery(context.cargo, context.adapter_id, buffer, context.root, context.ssh);
    } catch (const AppError& error) {
      parse_error = error.message;
    }
  }
  std::optional<std::string> error;
  if (overflow) {
    error = "A descoberta excedeu o limite de 4 MiB.";
  } else if (report->error) {
    error = report->error;
  } else if (parse_error) {
    error = parse_error;
  }
  buffer.clear();
  const auto registry = context.registry.lock();
  if (!registry) return;
  if (const auto workspace = finish_test_operation(*registry, context.operation_id, *report, error, std::move(items))) {
    emit_test_snapshot(*registry, context.broadcast, *workspace);
  }
}

TestOperation new_test_run_record(const std::string& workspace_id, const std::string& adapter_id,
                                  std::optional<std::string> item_id, std::string label, TestOperationKind kind,
                                  bool ssh) {
  TestOperation operation;
  operation.operation_id = text::new_uuid_v4();
  operation.workspace_id = workspace_id;
  operation.adapter_id = adapter_id;
  operation.item_id = std::move(item_id);
  operation.label = std::move(label);
  operation.kind = kind;
  operation.ssh = ssh;
  operation.started_at = now_text();
  return operation;
}

// The shared road of discoveries and runs once the command line is known:
// start, register (stopping the process when refused), announce, supervise.
Json start_operation(TestOperationRegistry& registry, const RunnerBroadcast& broadcast, PlaceHandle& place,
                     const TestAdapter& adapter, const TestRunCommand& command, std::optional<std::string> item_id,
                     std::string label, TestOperationKind kind, std::vector<std::string> item_ids,
                     const std::string& window) {
  if (!registry.supervisor) throw internal_error("supervisor de processos ausente");
  PlaceCommand launch;
  launch.program = command.program;
  launch.args = command.arguments;
  launch.cwd = command.cwd;
  DevOutputProcess process = spawn_task_or_test_process(place, launch, *registry.supervisor);
  const std::string& workspace_id = place.lease().workspace_id;
  const TestOperation operation = new_test_run_record(workspace_id, adapter.id, std::move(item_id), std::move(label),
                                                      kind, command.session_id.has_value());
  try {
    register_test_operation(registry, operation, process.id, item_ids, window);
  } catch (const AppError&) {
    registry.supervisor->stop_dev_process(process.id);
    throw;
  }
  emit_test_snapshot(registry, broadcast, workspace_id);
  OperationContext context{registry.weak_from_this(),
                           broadcast,
                           operation.operation_id,
                           adapter.id,
                           adapter.kind == TestAdapterKind::Cargo,
                           place.lease().identity.canonical_path,
                           command.session_id.has_value()};
  task_pool().spawn([context = std::move(context), held = std::make_shared<DevOutputProcess>(std::move(process))]() {
    supervise_test_operation(context, std::move(*held));
  });
  return test_operation_json(operation, {});
}

// After the start lock is released: a lease lost meanwhile stops what the
// start produced.
void recheck_trust(TestOperationRegistry& registry, PlaceHandle& place, const std::string& operation_id) {
  try {
    place.check_trust();
  } catch (const AppError&) {
    stop_test_operation_process(registry, operation_id);
    throw;
  }
}

const TestAdapter& find_adapter(const TestRunnerSnapshot& snapshot, const std::string& adapter_id) {
  const auto found = std::find_if(snapshot.adapters.begin(), snapshot.adapters.end(),
                                  [&](const TestAdapter& adapter) { return adapter.id == adapter_id; });
  if (found == snapshot.adapters.end()) throw not_found_error("adapter de testes");
  return *found;
}

}  // namespace

TestOperationRegistry::TestOperationRegistry(std::shared_ptr<DevProcessRegistry> supervisor_handle,
                                             std::shared_ptr<TaskRunRegistry> tasks_handle)
    : supervisor(std::move(supervisor_handle)), tasks(std::move(tasks_handle)) {}

TestOperationRegistry::~TestOperationRegistry() {
  if (!supervisor) return;
  workspaces.write([&](TestWorkspaceMap& map) {
    for (const auto& [workspace, state] : map) {
      for (const auto& [id, entry] : state.operations) {
        if (entry.operation.status == RunStatus::Running) supervisor->stop_dev_process(entry.process_id);
      }
    }
  });
}

std::vector<std::string> TestOperationRegistry::reset_workspace_tests(const std::string& workspace_id) {
  return workspaces.write([&](TestWorkspaceMap& map) {
    std::vector<std::string> running;
    const auto found = map.find(workspace_id);
    if (found == map.end()) return running;
    WorkspaceTestState& state = found->second;
    for (const auto& [id, entry] : state.operations) {
      if (entry.operation.status == RunStatus::Running) running.push_back(entry.process_id);
    }
    state.adapters.clear();
    state.items.clear();
    state.unsupported_task_count = 0;
    state.last_change = now_text();
    return running;
  });
}

std::shared_ptr<TestOperationRegistry> create_test_operation_registry(std::shared_ptr<DevProcessRegistry> supervisor,
                                                                      std::shared_ptr<TaskRunRegistry> tasks) {
  return std::make_shared<TestOperationRegistry>(std::move(supervisor), std::move(tasks));
}

WorkspaceTestState& ensure_workspace_test_state(TestWorkspaceMap& map, const std::string& workspace_id) {
  const auto found = map.find(workspace_id);
  if (found != map.end()) return found->second;
  if (map.size() >= kMaxTestWorkspaces) {
    auto oldest = map.end();
    for (auto it = map.begin(); it != map.end(); ++it) {
      const bool busy = std::any_of(it->second.operations.begin(), it->second.operations.end(),
                                    [](const auto& item) { return item.second.operation.status == RunStatus::Running; });
      if (busy) continue;
      if (oldest == map.end() || it->second.last_change < oldest->second.last_change) oldest = it;
    }
    if (oldest == map.end()) throw validation_error("O limite de workspaces com testes ativos foi atingido.");
    map.erase(oldest);
  }
  WorkspaceTestState state;
  state.last_change = now_text();
  return map.emplace(workspace_id, std::move(state)).first->second;
}

void ensure_test_operation_capacity(WorkspaceTestState& state) {
  while (state.operations.size() > kMaxWorkspaceTestOperations - 1) {
    auto oldest = state.operations.end();
    for (auto it = state.operations.begin(); it != state.operations.end(); ++it) {
      if (it->second.operation.status == RunStatus::Running) continue;
      if (oldest == state.operations.end() ||
          it->second.operation.started_at < oldest->second.operation.started_at) {
        oldest = it;
      }
    }
    if (oldest == state.operations.end()) {
      throw validation_error("O limite de operações de testes simultâneas foi atingido.");
    }
    state.operations.erase(oldest);
  }
}

void register_test_operation(TestOperationRegistry& registry, const TestOperation& operation,
                             const std::string& process_id, const std::vector<std::string>& item_ids,
                             const std::string& window) {
  registry.workspaces.write([&](TestWorkspaceMap& map) {
    WorkspaceTestState& state = ensure_workspace_test_state(map, operation.workspace_id);
    ensure_test_operation_capacity(state);
    for (TestItem& item : state.items) {
      if (std::find(item_ids.begin(), item_ids.end(), item.id) != item_ids.end()) item.status = TestItemStatus::Running;
    }
    TestOperationEntry entry;
    entry.operation = operation;
    entry.process_id = process_id;
    entry.item_ids = item_ids;
    entry.window = window;
    state.operations.insert_or_assign(operation.operation_id, std::move(entry));
    state.last_change = now_text();
  });
}

void ensure_test_adapter_idle(TestOperationRegistry& registry, const std::string& workspace_id,
                              const std::string& adapter_id) {
  const bool busy = registry.workspaces.read([&](const TestWorkspaceMap& map) {
    const auto found = map.find(workspace_id);
    if (found == map.end()) return false;
    return std::any_of(found->second.operations.begin(), found->second.operations.end(), [&](const auto& item) {
      return item.second.operation.adapter_id == adapter_id && item.second.operation.status == RunStatus::Running;
    });
  });
  if (busy) throw validation_error("Este adapter já possui uma operação de testes em andamento.");
}

void pump_test_output(TestOperationRegistry& registry, const RunnerBroadcast& broadcast,
                      const std::string& operation_id, bool is_stderr, std::string text) {
  std::optional<Json> event = registry.workspaces.write([&](TestWorkspaceMap& map) -> std::optional<Json> {
    TestOperationEntry* entry = find_operation(map, operation_id);
    if (!entry) return std::nullopt;
    TestOutputEntry line;
    line.sequence = entry->next_sequence;
    if (entry->next_sequence != UINT64_MAX) ++entry->next_sequence;
    line.is_stderr = is_stderr;
    entry->output_bytes = saturating_add(entry->output_bytes, text.size());
    line.text = std::move(text);
    Json line_json = to_json(line);
    entry->output.push_back(std::move(line));
    while (!entry->output.empty() &&
           (entry->output.size() > kMaxTestOperationLines || entry->output_bytes > kMaxTestOperationOutputBytes)) {
      const std::uint64_t oldest = entry->output.front().text.size();
      entry->output_bytes = entry->output_bytes > oldest ? entry->output_bytes - oldest : 0;
      entry->output.pop_front();
      entry->operation.truncated = true;
    }
    return json::Record<TestOutputEvent, TestOutputEventForm>::encode(
        TestOutputEvent{entry->operation.workspace_id, operation_id, std::move(line_json), entry->operation.truncated});
  });
  if (!event || !broadcast) return;
  try {
    broadcast(kTestOutputEvent, *event);
  } catch (const std::exception&) {
    // A refused event changes nothing.
  }
}

std::optional<std::string> finish_test_operation(TestOperationRegistry& registry, const std::string& operation_id,
                                                 const DevProcessExit& report, const std::optional<std::string>& error,
                                                 std::optional<std::vector<TestItem>> items) {
  return registry.workspaces.write([&](TestWorkspaceMap& map) -> std::optional<std::string> {
    for (auto& [workspace, state] : map) {
      const auto found = state.operations.find(operation_id);
      if (found == state.operations.end()) continue;
      TestOperationEntry& entry = found->second;
      entry.operation.exit_code = report.code;
      entry.operation.finished_at = now_text();
      entry.operation.error = error;
      entry.operation.status = final_run_status(report.cancelled, report.code, error.has_value());
      const TestItemStatus outcome = entry.operation.status == RunStatus::Canceled    ? TestItemStatus::Canceled
                                     : entry.operation.status == RunStatus::Succeeded ? TestItemStatus::Passed
                                                                                      : TestItemStatus::Failed;
      for (TestItem& item : state.items) {
        if (std::find(entry.item_ids.begin(), entry.item_ids.end(), item.id) != entry.item_ids.end()) {
          item.status = outcome;
        }
      }
      if (entry.operation.status == RunStatus::Succeeded && items) {
        replace_adapter_items(state, entry.operation.adapter_id, std::move(*items));
      }
      state.last_change = now_text();
      return workspace;
    }
    return std::nullopt;
  });
}

void replace_adapter_items(WorkspaceTestState& state, const std::string& adapter_id, std::vector<TestItem> items) {
  std::erase_if(state.items, [&](const TestItem& item) { return item.adapter_id == adapter_id; });
  state.items.insert(state.items.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  std::stable_sort(state.items.begin(), state.items.end(), [](const TestItem& a, const TestItem& b) {
    if (a.adapter_id != b.adapter_id) return a.adapter_id < b.adapter_id;
    if (a.parent_id.has_value() != b.parent_id.has_value()) return !a.parent_id.has_value();
    if (a.parent_id && *a.parent_id != *b.parent_id) return *a.parent_id < *b.parent_id;
    return a.label < b.label;
  });
}

TestRunnerSnapshot build_test_snapshot(const WorkspaceTestState& state, const std::string& workspace_id) {
  TestRunnerSnapshot snapshot;
  snapshot.workspace_id = workspace_id;
  snapshot.adapters = state.adapters;
  snapshot.unsupported_task_count = state.unsupported_task_count;
  snapshot.items = state.items;
  for (const auto& [id, entry] : state.operations) {
    snapshot.operations.emplace_back(entry.operation,
                                     std::vector<TestOutputEntry>(entry.output.begin(), entry.output.end()));
  }
  std::stable_sort(snapshot.operations.begin(), snapshot.operations.end(),
                   [](const auto& a, const auto& b) { return a.first.started_at > b.first.started_at; });
  return snapshot;
}

TestRunnerSnapshot read_test_snapshot(TestOperationRegistry& registry, const std::string& workspace_id) {
  return registry.workspaces.read([&](const TestWorkspaceMap& map) {
    const auto found = map.find(workspace_id);
    if (found == map.end()) {
      TestRunnerSnapshot empty;
      empty.workspace_id = workspace_id;
      return empty;
    }
    return build_test_snapshot(found->second, workspace_id);
  });
}

void emit_test_snapshot(TestOperationRegistry& registry, const RunnerBroadcast& broadcast,
                        const std::string& workspace_id) {
  if (!broadcast) return;
  const Json snapshot = to_json(read_test_snapshot(registry, workspace_id));
  try {
    broadcast(kTestSnapshotEvent, snapshot);
  } catch (const std::exception&) {
    // A refused event changes nothing.
  }
}

bool stop_test_operation_process(TestOperationRegistry& registry, const std::string& operation_id,
                                 const std::optional<std::string>& window) {
  const std::optional<std::string> process_id =
      registry.workspaces.read([&](const TestWorkspaceMap& map) -> std::optional<std::string> {
        const TestOperationEntry* entry = find_operation(map, operation_id);
        if (!entry || entry->operation.status != RunStatus::Running) return std::nullopt;
        if (window && entry->window != *window) return std::nullopt;
        return entry->process_id;
      });
  if (!process_id || !registry.supervisor) return false;
  return registry.supervisor->stop_dev_process(*process_id);
}

TestRunnerSnapshot test_catalog(TestOperationRegistry& registry, const Place& descriptor) {
  PlaceHandle place = open_place(registry, descriptor);
  TestRunnerSnapshot snapshot = detect_test_adapters(registry, place);
  place.check_trust();
  return snapshot;
}

Json start_test_discovery(TestOperationRegistry& registry, const RunnerBroadcast& broadcast, const Place& descriptor,
                          std::string_view adapter_id, const std::string& window) {
  PlaceHandle place = open_place(registry, descriptor);
  const std::string wanted(text::trim_white_space(adapter_id));
  Json operation;
  {
    std::lock_guard start(registry.start_lock);
    const TestRunnerSnapshot detected = detect_test_adapters(registry, place);
    const TestAdapter& adapter = find_adapter(detected, wanted);
    ensure_test_adapter_idle(registry, place.lease().workspace_id, adapter.id);
    std::string cwd = resolve_task_cwd(place, registry.tasks->ssh_sessions.get(), adapter.cwd);
    std::optional<std::string> session;
    if (const Place::Ssh* ssh = place.place().as_ssh()) session = ssh->connection;
    const TestRunCommand command =
        build_test_discovery_command(adapter.kind == TestAdapterKind::Cargo, std::move(cwd), std::move(session));
    operation = start_operation(registry, broadcast, place, adapter, command, std::nullopt, "Descobrir " + adapter.label,
                                TestOperationKind::Discovery, {}, window);
  }
  recheck_trust(registry, place, operation["operationId"].get<std::string>());
  return operation;
}

Json start_test_run(TestOperationRegistry& registry, const RunnerBroadcast& broadcast, const Place& descriptor,
                    std::string_view adapter_id, const std::optional<std::string>& item_id, const std::string& window) {
  const std::string wanted(text::trim_white_space(adapter_id));
  std::optional<std::string> wanted_item;
  if (item_id) {
    std::string trimmed(text::trim_white_space(*item_id));
    if (!trimmed.empty()) wanted_item = std::move(trimmed);
  }
  PlaceHandle place = open_place(registry, descriptor);
  const std::string& workspace_id = place.lease().workspace_id;
  Json operation;
  {
    std::lock_guard start(registry.start_lock);
    const TestRunnerSnapshot detected = detect_test_adapters(registry, place);
    const TestAdapter& adapter = find_adapter(detected, wanted);
    ensure_test_adapter_idle(registry, workspace_id, adapter.id);
    std::optional<TestItem> item;
    if (wanted_item) {
      item = registry.workspaces.read([&](const TestWorkspaceMap& map) -> std::optional<TestItem> {
        const auto found = map.find(workspace_id);
        if (found == map.end()) return std::nullopt;
        for (const TestItem& candidate : found->second.items) {
          if (candidate.id == *wanted_item && candidate.adapter_id == adapter.id) return candidate;
        }
        return std::nullopt;
      });
      if (!item) throw not_found_error("item de teste");
    }
    std::string cwd = resolve_task_cwd(place, registry.tasks->ssh_sessions.get(), adapter.cwd);
    std::optional<std::string> session;
    if (const Place::Ssh* ssh = place.place().as_ssh()) session = ssh->connection;
    const TestRunCommand command = build_test_run_command(adapter.kind, std::move(cwd), std::move(session), item);
    std::string label = item ? adapter.label + ": " + item->label : adapter.label + ": todos os testes";
    std::vector<std::string> item_ids;
    if (item) item_ids.push_back(item->id);
    operation = start_operation(registry, broadcast, place, adapter, command,
                                item ? std::optional<std::string>(item->id) : std::nullopt, std::move(label),
                                TestOperationKind::Run, std::move(item_ids), window);
  }
  recheck_trust(registry, place, operation["operationId"].get<std::string>());
  return operation;
}

TestRunnerSnapshot test_snapshot(TestOperationRegistry& registry, const Place& descriptor) {
  if (!registry.tasks || !registry.tasks->trust) throw workspace_untrusted_error();
  WorkspaceTrustStore& trust = *registry.tasks->trust;
  const WorkspaceTrustStatus status = get_workspace_trust_status(trust, resolve_place_identity(trust, descriptor));
  return filtered_by_trust(read_test_snapshot(registry, status.workspace_id), status.state);
}

TestRunnerSnapshot clear_finished_test_operations(TestOperationRegistry& registry, const Place& descriptor) {
  if (!registry.tasks || !registry.tasks->trust) throw workspace_untrusted_error();
  WorkspaceTrustStore& trust = *registry.tasks->trust;
  const WorkspaceTrustStatus status = get_workspace_trust_status(trust, resolve_place_identity(trust, descriptor));
  TestRunnerSnapshot snapshot = registry.workspaces.write([&](TestWorkspaceMap& map) {
    const auto found = map.find(status.workspace_id);
    if (found == map.end()) {
      TestRunnerSnapshot empty;
      empty.workspace_id = status.workspace_id;
      return empty;
    }
    std::erase_if(found->second.operations,
                  [](const auto& item) { return item.second.operation.status != RunStatus::Running; });
    found->second.last_change = now_text();
    return build_test_snapshot(found->second, status.workspace_id);
  });
  return filtered_by_trust(std::move(snapshot), status.state);
}

void release_window_test_operations(TestOperationRegistry& registry, const std::string& window) {
  const std::vector<std::string> owned = registry.workspaces.read([&](const TestWorkspaceMap& map) {
    std::vector<std::string> ids;
    for (const auto& [workspace, state] : map) {
      for (const auto& [id, entry] : state.operations) {
        if (entry.window == window && entry.operation.status == RunStatus::Running) ids.push_back(entry.process_id);
      }
    }
    return ids;
  });
  if (!registry.supervisor) return;
  for (const std::string& process_id : owned) registry.supervisor->stop_dev_process(process_id);
}

}  // namespace qv

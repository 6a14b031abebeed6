#include "debug_adapter/manager.h"

#include <algorithm>

#include "debug_adapter/launch.h"
#include "errors/app_error.h"
#include "json/json.h"
#include "place/handle.h"
#include "place/place.h"
#include "process_supervisor/registry.h"
#include "text/unicode.h"
#include "text/utf8_cut.h"
#include "workspace_trust/store.h"

namespace qv {
namespace {

PlaceHandle open_place(DebugManager& manager, const Place& descriptor) {
  return PlaceHandle::open(PlaceServices{manager.trust, manager.ssh_sessions}, descriptor);
}

}  // namespace

std::optional<DebugAction> decode_debug_action(std::string_view text) {
  if (text == "continue") return DebugAction::Continue;
  if (text == "pause") return DebugAction::Pause;
  if (text == "next") return DebugAction::Next;
  if (text == "step_in") return DebugAction::StepIn;
  if (text == "step_out") return DebugAction::StepOut;
  if (text == "disconnect") return DebugAction::Disconnect;
  return std::nullopt;
}

std::string_view dap_command_of(DebugAction action) {
  switch (action) {
    case DebugAction::Continue:
      return "continue";
    case DebugAction::Pause:
      return "pause";
    case DebugAction::Next:
      return "next";
    case DebugAction::StepIn:
      return "stepIn";
    case DebugAction::StepOut:
      return "stepOut";
    case DebugAction::Disconnect:
      break;
  }
  return "disconnect";
}

DebugManager::DebugManager(std::shared_ptr<DevProcessRegistry> supervisor_handle,
                           std::shared_ptr<WorkspaceTrustStore> trust_handle,
                           std::shared_ptr<SshSessionRegistry> ssh_handle)
    : supervisor(std::move(supervisor_handle)), trust(std::move(trust_handle)), ssh_sessions(std::move(ssh_handle)) {}

DebugManager::~DebugManager() {
  // The drivers hold the manager weakly: cancelling their tokens ends them.
  sessions.write([](DebugSessionMap& map) {
    for (auto& [id, entry] : map) entry.stop_token.cancel();
  });
}

std::shared_ptr<DebugManager> create_debug_manager(std::shared_ptr<DevProcessRegistry> supervisor,
                                                   std::shared_ptr<WorkspaceTrustStore> trust,
                                                   std::shared_ptr<SshSessionRegistry> ssh_sessions) {
  return std::make_shared<DebugManager>(std::move(supervisor), std::move(trust), std::move(ssh_sessions));
}

void DebugManager::stop_workspace_debug_sessions(const std::string& workspace_id) {
  const std::vector<std::string> ids = sessions.read([&](const DebugSessionMap& map) {
    std::vector<std::string> found;
    for (const auto& [id, entry] : map) {
      if (entry.snapshot.workspace_id == workspace_id) found.push_back(id);
    }
    return found;
  });
  for (const std::string& id : ids) stop_debug_session(*this, id);
  // What was loaded or set while the workspace was trusted goes with its
  // trust; it comes back when the workspace is trusted and loaded again.
  configurations.write([&](DebugConfigurationTable& table) { table.erase(workspace_id); });
  breakpoints.write([&](DebugBreakpointStore& store) { store.erase(workspace_id); });
}

DebugWorkspaceSnapshot build_debug_snapshot(DebugManager& manager, const std::string& workspace_id) {
  DebugWorkspaceSnapshot snapshot;
  snapshot.workspace_id = workspace_id;
  snapshot.configurations = manager.configurations.read([&](const DebugConfigurationTable& table) {
    const auto found = table.find(workspace_id);
    return found == table.end() ? std::vector<DebugConfigurationSummary>() : found->second;
  });
  snapshot.breakpoints = manager.breakpoints.read([&](const DebugBreakpointStore& store) {
    std::vector<DebugBreakpoint> records;
    const auto found = store.find(workspace_id);
    if (found == store.end()) return records;
    for (const auto& [path, lines] : found->second) {
      for (const std::uint32_t line : lines) {
        records.push_back(DebugBreakpoint{breakpoint_record_id(workspace_id, path, line), path, line});
      }
    }
    return records;
  });
  std::stable_sort(snapshot.breakpoints.begin(), snapshot.breakpoints.end(),
                   [](const DebugBreakpoint& a, const DebugBreakpoint& b) {
                     if (a.path != b.path) return a.path < b.path;
                     return a.line < b.line;
                   });
  snapshot.sessions = manager.sessions.read([&](const DebugSessionMap& map) {
    std::vector<DebugSessionSnapshot> found;
    for (const auto& [id, entry] : map) {
      if (entry.snapshot.workspace_id == workspace_id) found.push_back(entry.snapshot);
    }
    return found;
  });
  std::stable_sort(snapshot.sessions.begin(), snapshot.sessions.end(),
                   [](const DebugSessionSnapshot& a, const DebugSessionSnapshot& b) { return a.name < b.name; });
  return snapshot;
}

void emit_debug_snapshot(DebugManager& manager, const DebugBroadcast& broadcast, const std::string& workspace_id) {
  if (!broadcast) return;
  const DebugWorkspaceSnapshot snapshot = build_debug_snapshot(manager, workspace_id);
  try {
    broadcast(kDebugSnapshotEvent, to_json(snapshot));
  } catch (const std::exception&) {
    // A refused emission is dropped.
  }
}

DebugWorkspaceSnapshot debug_workspace_snapshot(DebugManager& manager, const Place& descriptor) {
  if (!manager.trust) throw workspace_untrusted_error();
  const WorkspaceIdentity identity = resolve_place_identity(*manager.trust, descriptor);
  const WorkspaceTrustStatus status = get_workspace_trust_status(*manager.trust, identity);
  DebugWorkspaceSnapshot snapshot = build_debug_snapshot(manager, status.workspace_id);
  if (status.state != WorkspaceTrustState::Trusted) {
    snapshot.configurations.clear();
    snapshot.breakpoints.clear();
    snapshot.sessions.clear();
  }
  return snapshot;
}

DebugWorkspaceSnapshot load_debug_configurations(DebugManager& manager, const Place& descriptor) {
  PlaceHandle place = open_place(manager, descriptor);
  const std::vector<ResolvedLaunchConfiguration> loaded = load_launch_configurations(place, manager.ssh_sessions.get());
  std::vector<DebugConfigurationSummary> summaries;
  summaries.reserve(loaded.size());
  for (const ResolvedLaunchConfiguration& configuration : loaded) summaries.push_back(configuration.summary());
  const std::string& workspace_id = place.lease().workspace_id;
  manager.configurations.write([&](DebugConfigurationTable& table) { table[workspace_id] = std::move(summaries); });
  DebugWorkspaceSnapshot snapshot = build_debug_snapshot(manager, workspace_id);
  place.check_trust();
  return snapshot;
}

DebugWorkspaceSnapshot toggle_debug_breakpoint(DebugManager& manager, const DebugBroadcast& broadcast,
                                               const Place& descriptor, std::string_view path, std::uint32_t line,
                                               bool enabled) {
  PlaceHandle place = open_place(manager, descriptor);
  const std::string& workspace_id = place.lease().workspace_id;
  const std::string trimmed(text::trim_white_space(path));
  check_path_inside_root(place.lease().identity.canonical_path, trimmed);
  if (line < 1 || line > kMaxBreakpointLine) throw validation_error("A linha do breakpoint é inválida.");
  manager.breakpoints.write([&](DebugBreakpointStore& store) {
    auto& files = store[workspace_id];
    if (enabled) {
      std::size_t count = 0;
      for (const auto& [file, lines] : files) count += lines.size();
      if (count >= kMaxWorkspaceBreakpoints) {
        throw validation_error("O limite de breakpoints deste workspace foi atingido.");
      }
      std::set<std::uint32_t>& lines = files[trimmed];
      if (lines.size() >= kMaxFileBreakpoints && !lines.contains(line)) {
        throw validation_error("O limite de breakpoints deste arquivo foi atingido.");
      }
      lines.insert(line);
    } else {
      const auto found = files.find(trimmed);
      if (found != files.end()) {
        found->second.erase(line);
        if (found->second.empty()) files.erase(found);
      }
    }
  });
  const std::vector<std::shared_ptr<DebugSessionInbox>> live = manager.sessions.read([&](const DebugSessionMap& map) {
    std::vector<std::shared_ptr<DebugSessionInbox>> found;
    for (const auto& [id, entry] : map) {
      const DebugSessionStatus status = entry.snapshot.status;
      if (entry.snapshot.workspace_id == workspace_id && entry.commands &&
          (status == DebugSessionStatus::Running || status == DebugSessionStatus::Paused)) {
        found.push_back(entry.commands);
      }
    }
    return found;
  });
  for (const auto& inbox : live) {
    DebugSessionCommand command;
    command.kind = DebugSessionCommand::Kind::ResendBreakpoints;
    command.path = trimmed;
    // A session whose driver has ended no longer needs it.
    send_debug_command(*inbox, std::move(command));
  }
  emit_debug_snapshot(manager, broadcast, workspace_id);
  DebugWorkspaceSnapshot snapshot = build_debug_snapshot(manager, workspace_id);
  place.check_trust();
  return snapshot;
}

bool append_debug_output(DebugManager& manager, const DebugBroadcast& broadcast, const std::string& session_id,
                         std::string_view category, std::string_view text) {
  bool unshown = false;
  const std::optional<std::string> workspace =
      manager.sessions.write([&](DebugSessionMap& map) -> std::optional<std::string> {
        const auto found = map.find(session_id);
        if (found == map.end()) return std::nullopt;
        DebugSessionEntry& entry = found->second;
        DebugOutputEntry record;
        record.sequence = entry.next_output_sequence;
        if (entry.next_output_sequence != UINT64_MAX) ++entry.next_output_sequence;
        record.category = std::string(text::truncate_utf8(category, kMaxDebugOutputCategory));
        record.text = std::string(text::truncate_utf8(text, kMaxDebugOutputText));
        const std::uint64_t size = record.text.size();
        entry.output_bytes = entry.output_bytes > UINT64_MAX - size ? UINT64_MAX : entry.output_bytes + size;
        std::vector<DebugOutputEntry>& output = entry.snapshot.output;
        output.push_back(std::move(record));
        std::size_t dropped = 0;
        while (output.size() - dropped > kMaxDebugOutputEntries || entry.output_bytes > kMaxDebugOutputBytes) {
          const std::uint64_t oldest = output[dropped].text.size();
          entry.output_bytes = entry.output_bytes > oldest ? entry.output_bytes - oldest : 0;
          ++dropped;
        }
        if (dropped > 0) {
          output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(dropped));
          entry.snapshot.output_truncated = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - entry.output_emitted_at < kDebugOutputEmitInterval.get()) {
          entry.output_unshown = true;
          unshown = true;
          return std::nullopt;
        }
        entry.output_emitted_at = now;
        entry.output_unshown = false;
        return entry.snapshot.workspace_id;
      });
  if (workspace) emit_debug_snapshot(manager, broadcast, *workspace);
  return unshown;
}

std::optional<std::chrono::steady_clock::time_point> debug_output_due(DebugManager& manager,
                                                                      const std::string& session_id) {
  return manager.sessions.read([&](const DebugSessionMap& map) -> std::optional<std::chrono::steady_clock::time_point> {
    const auto found = map.find(session_id);
    if (found == map.end() || !found->second.output_unshown) return std::nullopt;
    return found->second.output_emitted_at +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDebugOutputEmitInterval.get());
  });
}

void flush_debug_output(DebugManager& manager, const DebugBroadcast& broadcast, const std::string& session_id) {
  const std::optional<std::string> workspace =
      manager.sessions.write([&](DebugSessionMap& map) -> std::optional<std::string> {
        const auto found = map.find(session_id);
        if (found == map.end() || !found->second.output_unshown) return std::nullopt;
        found->second.output_unshown = false;
        found->second.output_emitted_at = std::chrono::steady_clock::now();
        return found->second.snapshot.workspace_id;
      });
  if (workspace) emit_debug_snapshot(manager, broadcast, *workspace);
}

bool stop_debug_session(DebugManager& manager, const std::string& session_id,
                        const std::optional<std::string>& window) {
  const std::optional<std::string> process_id =
      manager.sessions.write([&](DebugSessionMap& map) -> std::optional<std::string> {
        const auto found = map.find(session_id);
        if (found == map.end()) return std::nullopt;
        DebugSessionEntry& entry = found->second;
        if (window && entry.window != *window) return std::nullopt;
        entry.stop_token.cancel();
        entry.snapshot.status = DebugSessionStatus::Terminated;
        return entry.process_id;
      });
  if (!process_id) return false;
  if (manager.supervisor) manager.supervisor->stop_dev_process(*process_id);
  return true;
}

void queue_debug_command(DebugManager& manager, std::string_view session_id, const std::string& window,
                         DebugSessionCommand command) {
  if (command.kind == DebugSessionCommand::Kind::LoadVariables && command.value < 1) {
    throw validation_error("A referência de variáveis é inválida.");
  }
  const std::string id(text::trim_white_space(session_id));
  const std::shared_ptr<DebugSessionInbox> inbox =
      manager.sessions.read([&](const DebugSessionMap& map) -> std::shared_ptr<DebugSessionInbox> {
        const auto found = map.find(id);
        if (found == map.end() || found->second.window != window) return nullptr;
        const DebugSessionEntry& entry = found->second;
        // A frame no longer listed is refused here, before the driver sees
        // it: selecting it could only fail, and must not end the session.
        if (command.kind == DebugSessionCommand::Kind::SelectFrame) {
          const auto& frames = entry.snapshot.stack_frames;
          const bool listed = std::any_of(frames.begin(), frames.end(),
                                          [&](const DebugStackFrame& frame) { return frame.id == command.value; });
          if (!listed) throw validation_error("O frame selecionado não pertence à sessão.");
        }
        return entry.commands;
      });
  if (!inbox) throw not_found_error(kDebugSessionSubject);
  if (!send_debug_command(*inbox, std::move(command))) {
    throw validation_error("A sessão de debug não está mais disponível.");
  }
}

void release_window_debug_sessions(DebugManager& manager, const std::string& window) {
  const std::vector<std::string> owned = manager.sessions.read([&](const DebugSessionMap& map) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : map) {
      if (entry.window == window && entry.commands && debug_driver_running(*entry.commands)) ids.push_back(id);
    }
    return ids;
  });
  for (const std::string& id : owned) stop_debug_session(manager, id);
}

}  // namespace qv

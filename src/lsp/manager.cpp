#include "lsp/manager.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "json/write.h"
#include "process_supervisor/registry.h"
#include "place/handle.h"
#include "place/place.h"
#include "workspace_trust/identity.h"
#include "workspace_trust/store.h"

namespace qv {

LspManager::LspManager(std::shared_ptr<DevProcessRegistry> supervisor) : supervisor(std::move(supervisor)) {}

LspManager::~LspManager() {
  // The runs stop their processes and join their threads as they go.
  LspServerMap entries = servers.write([](LspServerMap& map) { return std::exchange(map, {}); });
  for (auto& [id, entry] : entries) entry.stop_token.cancel();
}

void LspManager::stop_workspace_language_servers(const std::string& workspace_id) {
  const std::vector<std::string> ids = servers.read([&](const LspServerMap& map) {
    std::vector<std::string> found;
    for (const auto& [id, entry] : map) {
      if (entry.snapshot.workspace_id == workspace_id) found.push_back(id);
    }
    return found;
  });
  for (const std::string& id : ids) stop_lsp_server(*this, id);
}

std::shared_ptr<LspManager> create_lsp_manager(std::shared_ptr<DevProcessRegistry> supervisor) {
  return std::make_shared<LspManager>(std::move(supervisor));
}

std::string lsp_diagnostic_key(std::string_view server_id, std::string_view path) {
  std::string key;
  key.reserve(server_id.size() + 1 + path.size());
  key.append(server_id);
  key.push_back('\0');
  key.append(path);
  return key;
}

namespace {

// What a snapshot of one workspace shows, taken under the two locks one
// after the other: copies of the servers' snapshots and holds on the
// diagnostics lists, in the store's order.
struct WorkspaceHolding {
  std::vector<LspServerSnapshot> servers;
  std::vector<std::shared_ptr<const LspDiagnosticList>> lists;
  std::size_t records = 0;
};

WorkspaceHolding hold_workspace(LspManager& manager, const std::string& workspace_id) {
  WorkspaceHolding holding;
  holding.servers = manager.servers.read([&](const LspServerMap& map) {
    std::vector<LspServerSnapshot> found;
    for (const auto& [id, entry] : map) {
      if (entry.snapshot.workspace_id == workspace_id) found.push_back(entry.snapshot);
    }
    return found;
  });
  std::stable_sort(holding.servers.begin(), holding.servers.end(),
                   [](const LspServerSnapshot& a, const LspServerSnapshot& b) { return a.name < b.name; });
  manager.diagnostics.read([&](const LspDiagnosticStore& store) {
    for (const auto& [key, list] : store) {
      // Every record of a list carries the same workspace.
      if (list->empty() || list->front().record.workspace_id != workspace_id) continue;
      holding.lists.push_back(list);
      holding.records += list->size();
    }
  });
  return holding;
}

// The held records by path, then line, then column; equal ones stay in the
// store's order. Every record of a list has the list's path, so paths are
// compared once per list: records are sorted by their path's rank among the
// lists' paths, which orders them as the paths themselves would.
std::vector<const LspStoredDiagnostic*> sorted_records(const WorkspaceHolding& holding) {
  std::vector<std::string_view> paths;
  paths.reserve(holding.lists.size());
  for (const auto& list : holding.lists) paths.push_back(list->front().record.path);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  struct Place {
    std::uint32_t path;
    std::uint32_t line;
    std::uint32_t column;
    const LspStoredDiagnostic* stored;
  };
  std::vector<Place> places;
  places.reserve(holding.records);
  for (const auto& list : holding.lists) {
    const auto rank = static_cast<std::uint32_t>(
        std::lower_bound(paths.begin(), paths.end(), std::string_view(list->front().record.path)) - paths.begin());
    for (const LspStoredDiagnostic& stored : *list) {
      places.push_back(Place{rank, stored.record.line, stored.record.column, &stored});
    }
  }
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.line != b.line) return a.line < b.line;
    return a.column < b.column;
  });
  std::vector<const LspStoredDiagnostic*> records;
  records.reserve(places.size());
  for (const Place& place : places) records.push_back(place.stored);
  return records;
}

}  // namespace

LspWorkspaceSnapshot build_lsp_workspace_snapshot(LspManager& manager, const std::string& workspace_id) {
  WorkspaceHolding holding = hold_workspace(manager, workspace_id);
  LspWorkspaceSnapshot snapshot;
  snapshot.workspace_id = workspace_id;
  snapshot.servers = std::move(holding.servers);
  const std::vector<const LspStoredDiagnostic*> records = sorted_records(holding);
  snapshot.diagnostics.reserve(records.size());
  for (const LspStoredDiagnostic* stored : records) snapshot.diagnostics.push_back(stored->record);
  return snapshot;
}

void encode_lsp_workspace_snapshot(LspManager& manager, const std::string& workspace_id, std::string& text) {
  const WorkspaceHolding holding = hold_workspace(manager, workspace_id);
  const std::vector<const LspStoredDiagnostic*> records = sorted_records(holding);
  std::size_t size = 64 + 2 * workspace_id.size() + records.size();
  for (const LspStoredDiagnostic* stored : records) size += stored->json.size();
  text.clear();
  text.reserve(size);
  text += "{\"workspaceId\":";
  json::append_quoted(text, workspace_id);
  text += ",\"servers\":[";
  for (std::size_t i = 0; i < holding.servers.size(); ++i) {
    if (i > 0) text += ',';
    json::append_compact(text, to_json(holding.servers[i]));
  }
  text += "],\"diagnostics\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += ',';
    text += records[i]->json;
  }
  text += "]}";
}

void emit_lsp_snapshot(LspManager& manager, const LspBroadcast& broadcast, const std::string& workspace_id,
                       std::string* buffer) {
  if (!broadcast) return;
  std::string own;
  std::string& snapshot = buffer ? *buffer : own;
  encode_lsp_workspace_snapshot(manager, workspace_id, snapshot);
  try {
    broadcast(kLspSnapshotEvent, snapshot);
  } catch (const std::exception&) {
    // A refused emission is dropped.
  }
}

LspWorkspaceSnapshot lsp_workspace_snapshot(LspManager& manager, WorkspaceTrustStore& trust,
                                            const Place& descriptor) {
  const WorkspaceIdentity identity = resolve_place_identity(trust, descriptor);
  const WorkspaceTrustStatus status = get_workspace_trust_status(trust, identity);
  return build_lsp_workspace_snapshot(manager, status.workspace_id);
}

}  // namespace qv

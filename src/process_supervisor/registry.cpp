#include "process_supervisor/registry.h"

#include <vector>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "text/uuid.h"

namespace qv {
namespace {

template <class F>
auto with_map(DevProcessMap& map, F&& f) {
  try {
    return map.with(std::forward<F>(f));
  } catch (const LockPoisoned&) {
    throw internal_error(kDevProcessLockPoisoned);
  }
}

}  // namespace

DevProcessRegistry::DevProcessRegistry(std::shared_ptr<SshSessionRegistry> ssh_sessions)
    : ssh_sessions(std::move(ssh_sessions)), processes(std::make_shared<DevProcessMap>(kDevProcessLockPoisoned)) {}

std::string DevProcessRegistry::register_dev_process(const std::string& workspace_key, CancellationToken cancel) {
  return with_map(*processes, [&](auto& map) {
    if (map.size() >= kMaxDevProcesses) {
      throw validation_error("O limite global de processos de desenvolvimento foi atingido.");
    }
    std::size_t in_workspace = 0;
    for (const auto& [key, entry] : map) {
      if (entry.workspace_key == workspace_key) ++in_workspace;
    }
    if (in_workspace >= kMaxDevProcessesPerWorkspace) {
      throw validation_error("O limite de processos de desenvolvimento deste workspace foi atingido.");
    }
    std::string id = text::new_uuid_v4();
    map.insert_or_assign(id, DevProcessEntry{workspace_key, std::move(cancel)});
    return id;
  });
}

bool DevProcessRegistry::stop_dev_process(const std::string& process_id) {
  std::optional<CancellationToken> token = with_map(*processes, [&](auto& map) -> std::optional<CancellationToken> {
    const auto found = map.find(process_id);
    if (found == map.end()) return std::nullopt;
    return found->second.cancel;
  });
  // Cancelled outside the lock: the watchers it wakes take the same lock.
  if (!token) return false;
  token->cancel();
  return true;
}

void DevProcessRegistry::forget_dev_process(const std::string& process_id) {
  remove_dev_process_entry(*processes, process_id);
}

std::size_t DevProcessRegistry::stop_workspace_dev_processes(const std::string& workspace_key) {
  std::vector<CancellationToken> tokens = with_map(*processes, [&](auto& map) {
    std::vector<CancellationToken> found;
    for (const auto& [id, entry] : map) {
      if (entry.workspace_key == workspace_key) found.push_back(entry.cancel);
    }
    return found;
  });
  for (const CancellationToken& token : tokens) token.cancel();
  return tokens.size();
}

bool DevProcessRegistry::is_registered(const std::string& process_id) const {
  return with_map(*processes, [&](auto& map) { return map.contains(process_id); });
}

std::size_t DevProcessRegistry::size() const {
  return with_map(*processes, [](auto& map) { return map.size(); });
}

std::shared_ptr<DevProcessRegistry> create_dev_process_registry(std::shared_ptr<SshSessionRegistry> ssh_sessions) {
  return std::make_shared<DevProcessRegistry>(std::move(ssh_sessions));
}

void remove_dev_process_entry(DevProcessMap& map, const std::string& process_id) {
  with_map(map, [&](auto& entries) {
    entries.erase(process_id);
    return 0;
  });
}

}  // namespace qv

// The application-wide table of supervised development processes (language
// servers, debug adapters, lints, tasks, tests), local or over SSH. It hands
// out process ids, enforces the caps and stops processes by cancelling their
// tokens; it never owns, kills or waits for a process itself. Whoever owns a
// process (its exit watcher, or the caller of a stdio launch over SSH) acts on
// the cancellation and frees the slot.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/cancellation.h"
#include "runtime/sync.h"

namespace qv {

class SshSessionRegistry;

inline constexpr std::size_t kMaxDevProcesses = 32;
inline constexpr std::size_t kMaxDevProcessesPerWorkspace = 8;
inline constexpr const char* kDevProcessLockPoisoned = "lock do supervisor de processos envenenado";

struct DevProcessEntry {
  std::string workspace_key;
  CancellationToken cancel;
};

using DevProcessMap = Guarded<std::unordered_map<std::string, DevProcessEntry>>;

// What the trust revocation's teardown asks of this owner; the workspace id
// is compared byte for byte with the lease key each running thing recorded.
class DevProcessRevocation {
 public:
  virtual ~DevProcessRevocation() = default;
  // Cancels one supervised process; whether it was registered.
  virtual bool stop_dev_process(const std::string& process_id) = 0;
  // Cancels every supervised process still registered for the workspace.
  virtual std::size_t stop_workspace_dev_processes(const std::string& workspace_id) = 0;
};

class DevProcessRegistry : public DevProcessRevocation {
 public:
  explicit DevProcessRegistry(std::shared_ptr<SshSessionRegistry> ssh_sessions);

  // A new id for a process of the workspace; `cancel` is kept for stops.
  // Validation errors when the application (32) or the workspace (8) is full.
  std::string register_dev_process(const std::string& workspace_key, CancellationToken cancel);
  // Cancels the process's token; whether the id was registered. The entry
  // stays until the owner removes it.
  bool stop_dev_process(const std::string& process_id) override;
  // Frees the slot without cancelling anything.
  void forget_dev_process(const std::string& process_id);
  // Cancels every registered process of the workspace; how many there were.
  std::size_t stop_workspace_dev_processes(const std::string& workspace_key) override;

  bool is_registered(const std::string& process_id) const;
  std::size_t size() const;

  const std::shared_ptr<SshSessionRegistry> ssh_sessions;
  // Shared with the exit watchers, which remove entries long after the
  // launching call returned.
  const std::shared_ptr<DevProcessMap> processes;
};

std::shared_ptr<DevProcessRegistry> create_dev_process_registry(std::shared_ptr<SshSessionRegistry> ssh_sessions);

// Removes the entry under the lock (a no-op for an unknown id). Throws the
// poisoned-lock AppError.
void remove_dev_process_entry(DevProcessMap& map, const std::string& process_id);

}  // namespace qv

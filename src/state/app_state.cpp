#include "state/app_state.h"

#include "runtime/sync.h"
#include "ssh/known_hosts.h"

namespace qv {

AppState load_app_state(const std::filesystem::path& data_dir) {
  // Locals are released in reverse order when a later step throws.
  auto known_hosts = load_known_hosts_store(data_dir);
  auto git_mutation_lock = std::make_shared<FifoRwLock>();

  AppState state;
  state.git_mutation_lock = std::move(git_mutation_lock);
  return state;
}

}  // namespace qv
